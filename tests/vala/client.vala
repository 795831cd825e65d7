/* A com.trel.AddonManager client in Vala, built on the VAPI that is made
 * from the library's GIR, so that the VAPI is known to compile and to call
 * the right C functions.
 *
 * usage: vala-client BUS-NAME sync|async install|formats [ARGUMENT]
 *
 * It speaks like tests/gi/gi-client.c (the same lines "key=value", the same
 * exit statuses), for the two reply shapes: install stands for the seven
 * methods that take a string and answer (value, stdout).
 */

const string OBJECT_PATH = "/com/trel/AddonManager";

int report_error (Error error) {
    string? name = DBusError.get_remote_error (error);
    DBusError.strip_remote_error (error);
    stdout.printf ("error=%s: %s\n", name ?? "(local)", error.message);
    return 2;
}

int print_install (int value, string text) {
    stdout.printf ("value=%d\nstdout=%s\n", value, text);
    return 0;
}

int print_formats (int value, string[] manifest_versions, string[] package_format_versions,
                   string[] signing_method_versions, string architecture) {
    stdout.printf ("value=%d\nmanifest_versions=%s\npackage_format_versions=%s\n" +
           "signing_method_versions=%s\narchitecture=%s\n",
           value, string.joinv (",", manifest_versions), string.joinv (",", package_format_versions),
           string.joinv (",", signing_method_versions), architecture);
    return 0;
}

int call_sync (string bus_name, string method, string? argument) {
    try {
        var proxy = new Addon.ManagerProxy.for_bus_sync (BusType.SESSION, DBusProxyFlags.NONE,
                                                         bus_name, OBJECT_PATH);
        int value;
        if (method == "install") {
            string text;
            proxy.call_install_sync (argument, out value, out text);
            return print_install (value, text);
        }
        string[] m, p, s;
        string architecture;
        proxy.call_formats_sync (out value, out m, out p, out s, out architecture);
        return print_formats (value, m, p, s, architecture);
    } catch (Error error) {
        return report_error (error);
    }
}

async int call_async (string bus_name, string method, string? argument) {
    try {
        var proxy = yield new Addon.ManagerProxy.for_bus (BusType.SESSION, DBusProxyFlags.NONE,
                                                          bus_name, OBJECT_PATH, null);
        int value;
        if (method == "install") {
            string text;
            yield proxy.call_install (argument, null, out value, out text);
            return print_install (value, text);
        }
        string[] m, p, s;
        string architecture;
        yield proxy.call_formats (null, out value, out m, out p, out s, out architecture);
        return print_formats (value, m, p, s, architecture);
    } catch (Error error) {
        return report_error (error);
    }
}

int main (string[] args) {
    if (args.length < 4 || args.length > 5 || !(args[2] == "sync" || args[2] == "async")
        || !(args[3] == "install" || args[3] == "formats") || (args[3] == "install") != (args.length == 5)) {
        printerr ("usage: vala-client BUS-NAME sync|async install|formats [ARGUMENT]\n");
        return 64;
    }
    string? argument = args.length == 5 ? args[4] : null;

    var deadline = Timeout.add_seconds (60, () => {
        printerr ("vala-client: no answer within a minute\n");
        Process.exit (3);
    });

    int status;
    if (args[2] == "sync") {
        status = call_sync (args[1], args[3], argument);
    } else {
        var loop = new MainLoop ();
        status = -1;
        call_async.begin (args[1], args[3], argument, (obj, res) => {
            status = call_async.end (res);
            loop.quit ();
        });
        loop.run ();
    }
    Source.remove (deadline);
    stdout.flush ();
    return status;
}
