#!/usr/bin/python3
# `meson install` into a temporary DESTDIR, then the installed tree as its
# users meet it: the files in their places, the library's SONAME and links,
# no path into the build tree, a C program (and a C++ one, when the C++
# header is installed) built with pkg-config alone and run against the
# installed library, the same programs built with CMake through the
# installed package AddonManager (also from a copy of the prefix moved
# elsewhere), the typelib loaded from Python, the VAPI read by valac.
#
# pkg-config reads the installed addonmanager-1.pc through
# PKG_CONFIG_SYSROOT_DIR=DESTDIR, as a cross build reads a sysroot. That
# sysroot holds only this project's files; the directories of GLib that
# pkg-config names in it are linked to the host's.
#
# usage: test-install.py --build-root DIR --prefix P --libdir D ... (see
#   main(); tests/install/meson.build passes everything)

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TIMEOUT = 120
ARGS = None
API = "addonmanager-1"


def run(argv, env=None, **kwargs):
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed with %d:\n%s%s" % (" ".join(argv), done.returncode, done.stdout,
                                                           done.stderr))
    return done.stdout


def readelf_dynamic(path):
    return run(["readelf", "--dynamic", "--wide", path])


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="test-install-")
        cls.destdir = os.path.join(cls.tmp.name, "root")
        run(ARGS.meson + ["install", "-C", ARGS.build_root, "--no-rebuild", "--quiet",
                          "--destdir", cls.destdir])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def staged(self, path):
        """The place in DESTDIR of the installed path @path."""
        return os.path.join(self.destdir, os.path.relpath(path, "/"))

    def build_env(self):
        env = dict(os.environ)
        env["PKG_CONFIG_SYSROOT_DIR"] = self.destdir
        env["PKG_CONFIG_PATH"] = self.staged(os.path.join(ARGS.libdir, "pkgconfig"))
        env.pop("PKG_CONFIG_LIBDIR", None)
        return env

    def pkg_config(self, *args):
        return run(["pkg-config"] + list(args), env=self.build_env()).split()

    def flags_for_sysroot(self):
        """pkg-config's flags for the installed module. The -I and -L paths
        outside this project's install are GLib's; they are linked from the
        host into the sysroot."""
        flags = self.pkg_config("--cflags", "--libs", API)
        ours = [self.staged(os.path.join(ARGS.includedir, API)), self.staged(ARGS.libdir)]
        for flag in flags:
            if flag[:2] not in ("-I", "-L"):
                continue
            path = flag[2:]
            self.assertTrue(path.startswith(self.destdir + "/"), "%s is not in the sysroot" % flag)
            if path in ours:
                self.assertTrue(os.path.isdir(path), "%s: not installed" % flag)
            elif not os.path.exists(path):
                host = "/" + os.path.relpath(path, self.destdir)
                self.assertTrue(os.path.isdir(host), "%s: not on the host either" % flag)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(host, path)
        return flags

    def sanitizer_flags(self):
        return ["-fsanitize=" + ARGS.sanitize] if ARGS.sanitize != "none" else []

    def run_env(self):
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = self.staged(ARGS.libdir)
        return env

    # -- the files ----------------------------------------------------------

    def test_files_are_installed_where_users_look_for_them(self):
        expected = [
            os.path.join(ARGS.includedir, API, "addonmanager.h"),
            os.path.join(ARGS.includedir, API, "addonmanager-version.h"),
            os.path.join(ARGS.libdir, "pkgconfig", API + ".pc"),
            os.path.join(ARGS.datadir, "dbus-1", "interfaces", "com.trel.AddonManager.xml"),
            os.path.join(ARGS.datadir, "dbus-1", "services", "com.trel.AddonManager.service"),
            os.path.join(ARGS.datadir, "dbus-1", "system.d", "com.trel.AddonManager.conf"),
            os.path.join(ARGS.bindir, "addonctl"),
            os.path.join(ARGS.bindir, "addon-managerd"),
            os.path.join(ARGS.mandir, "man1", "addonctl.1"),
            os.path.join(ARGS.mandir, "man1", "addon-managerd.1"),
            os.path.join(ARGS.datadir, API, "dbusmock", "addon_manager.py"),
            os.path.join(ARGS.datadir, "doc", API, "examples", "README"),
            os.path.join(ARGS.datadir, "doc", API, "examples", "client.js"),
            os.path.join(ARGS.datadir, "doc", API, "examples", "client-async.js"),
        ]
        if ARGS.cxx_header:
            expected.append(os.path.join(ARGS.includedir, API, "addonmanager.hpp"))
            # Its parts: every "addonmanager/NAME.hpp" it includes.
            with open(os.path.join(ARGS.source_root, "include", "addonmanager.hpp")) as f:
                parts = re.findall(r'^#include "(addonmanager/[a-z]+\.hpp)"', f.read(), re.M)
            self.assertGreater(len(parts), 5)
            expected += [os.path.join(ARGS.includedir, API, part) for part in parts]
        if ARGS.introspection:
            expected += [os.path.join(ARGS.datadir, "gir-1.0", "Addon-1.gir"),
                         os.path.join(ARGS.libdir, "girepository-1.0", "Addon-1.typelib")]
        if ARGS.vapi:
            expected += [os.path.join(ARGS.datadir, "vala", "vapi", API + ".vapi"),
                         os.path.join(ARGS.datadir, "vala", "vapi", API + ".deps")]
        if ARGS.docs:
            expected.append(os.path.join(ARGS.datadir, "doc", API, "index.html"))
        if ARGS.cmake_config:
            expected += [os.path.join(cmake_package_dir(), name)
                         for name in ["AddonManagerConfig.cmake", "AddonManagerConfigVersion.cmake"]]
        for path in expected:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(self.staged(path)), "not installed")

    def test_interface_xml_is_the_source_tree_copy(self):
        with open(os.path.join(ARGS.source_root, "data", "com.trel.AddonManager.xml"), "rb") as f:
            source = f.read()
        with open(self.staged(os.path.join(ARGS.datadir, "dbus-1", "interfaces", "com.trel.AddonManager.xml")),
                  "rb") as f:
            self.assertEqual(f.read(), source)

    def test_library_has_its_soname_and_links(self):
        libdir = self.staged(ARGS.libdir)
        real = os.path.join(libdir, "libaddonmanager.so." + ARGS.version)
        self.assertTrue(os.path.isfile(real) and not os.path.islink(real))
        self.assertEqual(os.readlink(os.path.join(libdir, "libaddonmanager.so." + ARGS.soversion)),
                         "libaddonmanager.so." + ARGS.version)
        self.assertEqual(os.readlink(os.path.join(libdir, "libaddonmanager.so")),
                         "libaddonmanager.so." + ARGS.soversion)
        self.assertRegex(readelf_dynamic(real),
                         r"\(SONAME\)\s+Library soname: \[libaddonmanager\.so\.%s\]" % re.escape(ARGS.soversion))

    def test_nothing_installed_points_into_the_build_or_source_tree(self):
        binaries = [self.staged(os.path.join(ARGS.libdir, "libaddonmanager.so." + ARGS.version)),
                    self.staged(os.path.join(ARGS.bindir, "addonctl")),
                    self.staged(os.path.join(ARGS.bindir, "addon-managerd"))]
        for path in binaries:
            with self.subTest(path=path):
                for line in readelf_dynamic(path).splitlines():
                    if "RPATH" in line or "RUNPATH" in line:
                        self.assertNotIn(ARGS.build_root, line)
                        self.assertNotIn(ARGS.source_root, line)
        texts = [os.path.join(ARGS.libdir, "pkgconfig", API + ".pc"),
                 os.path.join(ARGS.datadir, "dbus-1", "services", "com.trel.AddonManager.service")]
        if ARGS.introspection:
            texts.append(os.path.join(ARGS.datadir, "gir-1.0", "Addon-1.gir"))
        if ARGS.cmake_config:
            texts += [os.path.join(cmake_package_dir(), name)
                      for name in ["AddonManagerConfig.cmake", "AddonManagerConfigVersion.cmake"]]
        for path in texts:
            with self.subTest(path=path):
                with open(self.staged(path), encoding="utf-8") as f:
                    text = f.read()
                self.assertNotIn(ARGS.build_root, text)
                self.assertNotIn(self.destdir, text)

    def test_service_file_starts_the_installed_program(self):
        with open(self.staged(os.path.join(ARGS.datadir, "dbus-1", "services", "com.trel.AddonManager.service")),
                  encoding="utf-8") as f:
            text = f.read()
        self.assertIn("\nExec=%s --session\n" % os.path.join(ARGS.bindir, "addon-managerd"), text)

    def test_man_pages_name_the_version_and_format_cleanly(self):
        for page in ["addonctl.1", "addon-managerd.1"]:
            with self.subTest(page=page):
                path = self.staged(os.path.join(ARGS.mandir, "man1", page))
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                self.assertNotIn("@", text.replace("\\(at", ""))
                self.assertIn("libaddonmanager " + ARGS.version, text)
                if shutil.which("groff"):
                    done = subprocess.run(["groff", "-man", "-ww", "-z", path], stderr=subprocess.PIPE, text=True,
                                          timeout=TIMEOUT)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))

    # -- the pkg-config module ---------------------------------------------

    def test_pkg_config_module_names_version_requirement_and_include_folder(self):
        self.assertEqual(self.pkg_config("--modversion", API), [ARGS.project_version])
        self.assertEqual(self.pkg_config("--print-requires", API), ["gio-2.0"])
        self.assertIn("-I" + self.staged(os.path.join(ARGS.includedir, API)), self.pkg_config("--cflags", API))
        self.assertIn("-laddonmanager", self.pkg_config("--libs", API))

    def test_pkg_config_variable_leads_to_the_installed_interface_xml(self):
        path = self.pkg_config("--variable=interface_xml", API)
        self.assertEqual(len(path), 1, path)
        # pkg-config puts the sysroot in front of the installed path.
        self.assertEqual(path[0], self.staged(os.path.join(ARGS.datadir, "dbus-1", "interfaces",
                                                           "com.trel.AddonManager.xml")))
        with open(path[0], "rb") as f:
            self.assertIn(b'<interface name="com.trel.AddonManager">', f.read())

    def pkg_config_consumer(self):
        """tests/install/consumer.c built with pkg-config alone, once; its
        output as a dict of its NAME=VALUE lines."""
        if not hasattr(InstalledTree, "consumer_lines"):
            flags = self.flags_for_sysroot()
            program = os.path.join(self.tmp.name, "consumer")
            run(ARGS.cc + ["-std=c11", "-Wall", "-Wextra", "-Werror"] + self.sanitizer_flags()
                + [os.path.join(ARGS.source_root, "tests", "install", "consumer.c"), "-o", program] + flags)
            InstalledTree.consumer_lines = dict(line.split("=", 1)
                                                for line in run([program], env=self.run_env()).splitlines())
        return InstalledTree.consumer_lines

    def check_version_macros(self, lines):
        self.assertEqual(lines["version"], ARGS.project_version)
        ours = tuple(int(part) for part in ARGS.project_version.split("."))
        checks = {tuple(int(part) for part in key[len("check "):].split(".")): value
                  for key, value in lines.items() if key.startswith("check ")}
        self.assertGreater(len(checks), 8)
        self.assertIn(ours, checks)
        for wanted, answer in sorted(checks.items()):
            with self.subTest(wanted=wanted):
                self.assertEqual(answer, "1" if wanted <= ours else "0",
                                 "ADDON_MANAGER_CHECK_VERSION %s with the headers at %s" % (wanted, ours))

    def test_installed_header_has_the_project_version_in_its_version_macros(self):
        self.check_version_macros(self.pkg_config_consumer())

    def test_c_program_builds_with_pkg_config_alone_and_runs_on_the_installed_library(self):
        lines = self.pkg_config_consumer()
        self.assertEqual(lines["interface"], "com.trel.AddonManager")
        self.assertEqual(lines["methods"], "8")
        self.assertEqual(lines["type"], "AddonManager")
        self.assertEqual(lines["skeleton"], "AddonManagerSkeleton")
        self.assertEqual(os.path.realpath(lines["library"]),
                         os.path.realpath(self.staged(os.path.join(ARGS.libdir,
                                                                   "libaddonmanager.so." + ARGS.version))))

    def test_cxx_program_builds_with_the_installed_cxx_header(self):
        if not ARGS.cxx_header:
            self.skipTest("no C++ header in this tree")
        flags = self.flags_for_sysroot()
        program = os.path.join(self.tmp.name, "consumer-cxx")
        run(ARGS.cxx + ["-std=c++20", "-Wall", "-Wextra", "-Werror"] + self.sanitizer_flags()
            + [os.path.join(ARGS.source_root, "tests", "install", "consumer.cpp"), "-o", program] + flags)
        self.assertEqual(run([program], env=self.run_env()), "interface=com.trel.AddonManager\n")

    # -- the CMake package --------------------------------------------------

    def cmake_consumer(self, name, prefix, *options):
        """Configures and builds tests/install/cmake in a folder @name of
        its own, with CMAKE_PREFIX_PATH=@prefix alone pointing at the
        library; returns the finished process of the configure step when it
        fails, else None."""
        if not ARGS.cmake_config:
            self.skipTest("built without cmake: no CMake package installed")
        if not ARGS.cmake:
            self.skipTest("cmake not found")
        env = dict(os.environ)
        # Nothing of the pkg-config consumers' sysroot: CMake finds the
        # package from its prefix, and GIO on the host.
        for variable in ["PKG_CONFIG_SYSROOT_DIR", "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "CMAKE_PREFIX_PATH",
                         "AddonManager_DIR", "AddonManager_ROOT", "LD_LIBRARY_PATH"]:
            env.pop(variable, None)
        compilers = []
        for language, command in [("C", ARGS.cc), ("CXX", ARGS.cxx)]:
            if not command:
                continue
            # meson puts a compiler cache in front of the compiler; CMake
            # takes it as a launcher.
            if len(command) > 1 and os.path.basename(command[0]) in ("ccache", "sccache"):
                compilers.append("-DCMAKE_%s_COMPILER_LAUNCHER=%s" % (language, command[0]))
                command = command[1:]
            env["CC" if language == "C" else "CXX"] = " ".join(command)
        flags = " ".join(["-Wall", "-Wextra", "-Werror"] + self.sanitizer_flags())
        build = os.path.join(self.tmp.name, name)
        configure = [ARGS.cmake, "-S", os.path.join(ARGS.source_root, "tests", "install", "cmake"), "-B", build,
                     "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Debug",
                     "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_CXX_FLAGS=" + flags,
                     "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"]
        done = subprocess.run(configure + compilers + list(options), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        if done.returncode != 0:
            return done
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            found = re.search(r"^AddonManager_DIR:PATH=(.*)$", f.read(), re.MULTILINE).group(1)
        self.assertEqual(os.path.realpath(found),
                         os.path.realpath(os.path.join(prefix, os.path.relpath(cmake_package_dir(), ARGS.prefix))))
        run([ARGS.cmake, "--build", build], env=env)
        return None

    def run_cmake_consumer(self, name, program, prefix):
        """Runs @program of the CMake build @name with no LD_LIBRARY_PATH: it
        finds the library through the path CMake gave it, which must be the
        one under @prefix."""
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        output = run([os.path.join(self.tmp.name, name, program)], env=env)
        if program == "consumer":
            lines = dict(line.split("=", 1) for line in output.splitlines())
            self.assertEqual((lines["interface"], lines["methods"]), ("com.trel.AddonManager", "8"))
            self.check_version_macros(lines)
            library = os.path.join(prefix, os.path.relpath(ARGS.libdir, ARGS.prefix),
                                   "libaddonmanager.so." + ARGS.version)
            self.assertEqual(os.path.realpath(lines["library"]), os.path.realpath(library))
        else:
            self.assertEqual(output, "interface=com.trel.AddonManager\n")

    def test_cmake_package_has_the_api_version_and_the_library_release(self):
        if not ARGS.cmake_config:
            self.skipTest("built without cmake: no CMake package installed")
        with open(self.staged(os.path.join(cmake_package_dir(), "AddonManagerConfigVersion.cmake")),
                  encoding="utf-8") as f:
            self.assertRegex(f.read(), r'set\(PACKAGE_VERSION "1"\)')
        with open(self.staged(os.path.join(cmake_package_dir(), "AddonManagerConfig.cmake")), encoding="utf-8") as f:
            text = f.read()
        self.assertIn('set (AddonManager_LIBRARY_VERSION "%s")' % ARGS.project_version, text)
        self.assertNotIn("@", re.sub(r"(?m)^#.*$", "", text))

    def test_c_and_cxx_programs_build_with_cmake_and_run_on_the_installed_library(self):
        prefix = self.staged(ARGS.prefix)
        failed = self.cmake_consumer("cmake", prefix, "-DWITH_CXX=%s" % ("ON" if ARGS.cxx_header else "OFF"))
        self.assertIsNone(failed, failed and failed.stdout + failed.stderr)
        self.run_cmake_consumer("cmake", "consumer", prefix)
        if ARGS.cxx_header:
            self.run_cmake_consumer("cmake", "consumer-cxx", prefix)

    def test_cmake_package_serves_a_c_project_without_cxx(self):
        prefix = self.staged(ARGS.prefix)
        failed = self.cmake_consumer("cmake-c", prefix, "-DWITH_CXX=OFF")
        self.assertIsNone(failed, failed and failed.stdout + failed.stderr)
        self.run_cmake_consumer("cmake-c", "consumer", prefix)

    def test_cmake_package_works_from_a_copy_of_the_prefix_moved_elsewhere(self):
        if not ARGS.cmake_config:
            self.skipTest("built without cmake: no CMake package installed")
        moved = os.path.join(self.tmp.name, "moved", "somewhere", "else")
        shutil.copytree(self.staged(ARGS.prefix), moved, symlinks=True)
        failed = self.cmake_consumer("cmake-moved", moved, "-DWITH_CXX=%s" % ("ON" if ARGS.cxx_header else "OFF"))
        self.assertIsNone(failed, failed and failed.stdout + failed.stderr)
        self.run_cmake_consumer("cmake-moved", "consumer", moved)
        if ARGS.cxx_header:
            self.run_cmake_consumer("cmake-moved", "consumer-cxx", moved)

    def test_cmake_package_refuses_another_api_version(self):
        for wanted in ["2", "0"]:
            with self.subTest(wanted=wanted):
                failed = self.cmake_consumer("cmake-api-" + wanted, self.staged(ARGS.prefix), "-DWITH_CXX=OFF",
                                             "-DWANTED_VERSION=" + wanted)
                self.assertIsNotNone(failed, "find_package (AddonManager %s) found API 1" % wanted)
                self.assertIn('requested version "%s"' % wanted, failed.stderr)

    # -- the bindings -------------------------------------------------------

    def test_installed_typelib_loads_the_installed_library(self):
        if not ARGS.introspection:
            self.skipTest("built without introspection")
        with open(self.staged(os.path.join(ARGS.datadir, "gir-1.0", "Addon-1.gir")), encoding="utf-8") as f:
            gir = f.read()
        libraries = re.search(r'shared-library="([^"]*)"', gir).group(1).split(",")
        # A sanitizer build also names the sanitizers' runtimes, which the
        # library needs.
        if ARGS.sanitize == "none":
            self.assertEqual(libraries, ["libaddonmanager.so." + ARGS.soversion])
        else:
            self.assertIn("libaddonmanager.so." + ARGS.soversion, libraries)
        self.assertTrue('<package name="%s"/>' % API in gir, "no package " + API)
        self.assertTrue('<c:include name="addonmanager.h"/>' in gir, "no c:include of addonmanager.h")
        env = self.run_env()
        env["GI_TYPELIB_PATH"] = self.staged(os.path.join(ARGS.libdir, "girepository-1.0"))
        if ARGS.asan_runtime:
            # Python is not built for the sanitizer, nor free of leaks.
            env["LD_PRELOAD"] = ARGS.asan_runtime
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        script = ("import gi\n"
                  "gi.require_version('Addon', '1')\n"
                  "from gi.repository import Addon\n"
                  "print(Addon.Manager.interface_info().name, Addon.ManagerSkeleton.new().__gtype__.name)\n")
        self.assertEqual(run(["/usr/bin/python3", "-c", script], env=env),
                         "com.trel.AddonManager AddonManagerSkeleton\n")

    def test_installed_vapi_turns_a_vala_client_into_c_that_builds(self):
        if not ARGS.vapi or not ARGS.valac:
            self.skipTest("built without the VAPI")
        vapidir = self.staged(os.path.join(ARGS.datadir, "vala", "vapi"))
        with open(os.path.join(vapidir, API + ".deps"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["gio-2.0"])
        out = os.path.join(self.tmp.name, "vala")
        run(ARGS.valac + ["-C", "--vapidir", vapidir, "--pkg", API, "--directory", out,
                          os.path.join(ARGS.source_root, "tests", "vala", "client.vala")])
        flags = self.flags_for_sysroot()
        program = os.path.join(self.tmp.name, "vala-client")
        # valac's C is not warning-free; what matters is that it compiles
        # against the installed header.
        run(ARGS.cc + ["-w"] + self.sanitizer_flags() + [os.path.join(out, "client.c"), "-o", program] + flags)


def cmake_package_dir():
    """Where the CMake package's files are installed."""
    return os.path.join(ARGS.libdir, "cmake", "AddonManager-1")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--meson", action="append", required=True)
    parser.add_argument("--cc", action="append", required=True)
    parser.add_argument("--cxx", action="append", default=[])
    parser.add_argument("--valac", action="append", default=[])
    parser.add_argument("--cmake", default="")
    for name in ["build-root", "source-root", "prefix", "bindir", "libdir", "includedir", "datadir", "mandir",
                 "project-version", "version", "soversion"]:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--sanitize", default="none")
    parser.add_argument("--asan-runtime", default="")
    for name in ["introspection", "vapi", "docs", "cxx-header", "cmake-config"]:
        parser.add_argument("--" + name, choices=["true", "false"], default="false")
    ARGS, rest = parser.parse_known_args()
    for name in ["introspection", "vapi", "docs", "cxx_header", "cmake_config"]:
        setattr(ARGS, name, getattr(ARGS, name) == "true")
    for name in ["bindir", "libdir", "includedir", "datadir", "mandir"]:
        setattr(ARGS, name, os.path.join(ARGS.prefix, getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
