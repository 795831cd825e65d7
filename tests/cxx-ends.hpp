// The two ends of a test of the C++ API, for test-cxx-api and
// test-cxx-async: a service thread with the service's connection, the C
// handlers on the library's skeleton or a C++ Service there, and the
// client's connection in the test's thread. Each program gives the
// answers of its services.
#pragma once

// common.hpp first: see test-cxx-api.cpp.
#include "common.hpp"

#include "addonmanager.hpp"

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace addon_manager::test {

// What the services of a test program answer: a reply for each string
// method and its argument, and the reply of formats.
struct Answers
{
  v1::Reply (*reply) (v1::StringMethod m, const std::string &argument);
  v1::Formats (*formats) ();
};

// Gives @service a handler returning its answer for every method.
inline void
answer_now (v1::Service &service, const Answers &answers)
{
  for (const auto &m : v1::string_methods)
    service.on (m.key, [key = m.key, reply = answers.reply] (const std::string &argument) {
      return reply (key, argument);
    });
  service.on_formats ([formats = answers.formats] { return formats (); });
}

class CxxEnds
{
public:
  CxxEnds (Transport transport, const Answers &answers) : link (make_link (transport)), answers_ (answers)
  {
    for (std::size_t i = 0; i < handlers_.size (); i++)
      handlers_[i] = { &answers_, &v1::string_methods[i] };
  }

  CxxEnds (const CxxEnds &) = delete;
  CxxEnds &operator= (const CxxEnds &) = delete;

  ~CxxEnds ()
  {
    // What lives in the service thread goes there; kept calls answer
    // Failed as they go.
    thread.invoke ([this] {
      kept.clear ();
      service.reset ();
      if (c_skeleton)
        g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (c_skeleton.get ()));
      c_skeleton.reset ();
    });
  }

  // Serves every method with C handlers on the library's skeleton.
  void serve_c ()
  {
    thread.invoke ([this] {
      c_skeleton.reset (addon_manager_skeleton_new ());
      for (const CHandler &handler : handlers_)
        g_signal_connect (c_skeleton.get (), handler.method->signal_name, G_CALLBACK (c_handle_string),
                          const_cast<CHandler *> (&handler));
      g_signal_connect (c_skeleton.get (), "handle-formats", G_CALLBACK (c_handle_formats), &answers_);
      ErrorPtr error;
      EXPECT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (c_skeleton.get ()),
                                                     link.service.get (), object_path, out_ptr (error)))
          << (error ? error->message : "");
    });
  }

  // Serves with a C++ Service that @setup gives its handlers, made and
  // exported in the service thread.
  void serve (const std::function<void (v1::Service &)> &setup)
  {
    thread.invoke ([&] {
      service.emplace ();
      setup (*service);
      auto exported = service->export_on (link.service.get (), object_path);
      EXPECT_TRUE (exported) << exported.error ().message ();
    });
  }

  // Serves with a C++ Service whose handlers return their answers.
  void serve_cxx ()
  {
    serve ([this] (v1::Service &s) { answer_now (s, answers_); });
  }

  ServiceThread thread;
  Link link;

  // Owned by the service thread.
  std::optional<v1::Service> service;
  ObjectPtr<AddonManager> c_skeleton;
  std::deque<v1::Call> kept;

private:
  struct CHandler
  {
    const Answers *answers;
    const v1::StringMethodInfo *method;
  };

  static gboolean c_handle_string (AddonManager *object, GDBusMethodInvocation *invocation,
                                   const gchar *argument, gpointer data)
  {
    const auto *handler = static_cast<const CHandler *> (data);
    const v1::Reply reply = handler->answers->reply (handler->method->key, argument);
    handler->method->complete (object, invocation, reply.value, reply.stdout_text.c_str ());
    return TRUE;
  }

  static gboolean c_handle_formats (AddonManager *object, GDBusMethodInvocation *invocation, gpointer data)
  {
    const v1::Formats f = static_cast<const Answers *> (data)->formats ();
    std::array<std::vector<const gchar *>, 3> lists;
    const std::vector<std::string> *from[] = { &f.manifest_versions, &f.package_format_versions,
                                               &f.signing_method_versions };
    for (std::size_t l = 0; l < lists.size (); l++)
      {
        for (const auto &s : *from[l])
          lists[l].push_back (s.c_str ());
        lists[l].push_back (nullptr);
      }
    addon_manager_complete_formats (object, invocation, f.value, lists[0].data (), lists[1].data (),
                                    lists[2].data (), f.architecture.c_str ());
    return TRUE;
  }

  Answers answers_;
  std::array<CHandler, v1::string_methods.size ()> handlers_{};
};

} // namespace addon_manager::test
