'''com.trel.AddonManager mock template

Serves com.trel.AddonManager at /com/trel/AddonManager, for testing clients
without addon-managerd. Load it with

    python3 -m dbusmock [--system] --template PATH/addon_manager.py [-p JSON]

or, in a Python test, DBusTestCase.spawn_server_template(PATH, parameters).
It goes on the session bus unless told --system.

By default it follows addon-managerd's rules, in memory: the same states,
reply values and texts ("install foo" answers 0 and "installed: foo\\n",
"start bar" of an add-on that is not there answers 2 and
"not installed: bar\\n"). Nothing is kept after the mock exits, and no caller
is ever refused with AccessDenied.

Parameters (all optional):

  addons                   add-on name -> state ("preinstalled",
                           "installed" or "running"): the add-ons there at
                           the start. Default: none. For an empty registry
                           leave it out: dbus-python cannot send an empty
                           {} (it has no signature to guess), or send
                           dbus.Dictionary({}, signature='ss').
  manifest_versions,       the lists that formats answers with.
  package_format_versions, Default: ["1", "2"], ["1"], ["1"].
  signing_method_versions
  architecture             the architecture formats answers with.
                           Default: the machine's, as os.uname() says.

Scripted replies, on org.freedesktop.DBus.Mock of the same object:

  SetReply(s method, i value, s stdout)
      every call of @method (one of the seven string methods) answers with
      @value and @stdout, and changes nothing, until ClearScript().
  SetFormats(i value, as manifest, as package, as signing, s architecture)
      formats answers with these.
  SetError(s method, s error_name, s message)
      every call of @method (any of the eight) fails with the D-Bus error
      @error_name and @message.
  ClearScript()
      back to the rules, with the add-ons as they are now. Reset(), from
      dbusmock, also puts the add-ons back to the parameters.

SetReply and SetError of the same method replace each other. The calls of
the interface's methods are recorded for GetCalls() and GetMethodCalls();
the control calls above are not.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE

BUS_NAME = 'com.trel.AddonManager'
MAIN_OBJ = '/com/trel/AddonManager'
MAIN_IFACE = 'com.trel.AddonManager'
SYSTEM_BUS = False

STATES = ('preinstalled', 'installed', 'running')
# The methods that take one string and answer (value, stdout).
STRING_METHODS = ('install', 'preinstall', 'uninstall', 'start', 'stop', 'list', 'info')
METHODS = STRING_METHODS + ('formats',)

# The reply values, as addon-managerd's README lists them.
OK = 0
INVALID_NAME = 1
NOT_INSTALLED = 2
ALREADY_INSTALLED = 3
ALREADY_RUNNING = 4
NOT_RUNNING = 5
RUNNING = 6
UNKNOWN_LIST_COMMAND = 7
UNKNOWN_ADDON = 9
ALREADY_PREINSTALLED = 10

# As addon-managerd cuts a list: well below a message bus's limit, with room
# for the last line that counts what was left out.
LIST_LIMIT = 16 << 20
LAST_LINE_ROOM = 200

INVALID_ARGS = 'org.freedesktop.DBus.Error.InvalidArgs'

# ---------------------------------------------------------------------------
# addon-managerd's rules


def valid_name(name):
    if not 1 <= len(name) <= 64 or name[0] in '.-':
        return False
    return all(c.isascii() and (c.isalnum() or c in '._+-') for c in name)


# The escapes with a name of their own, as addon-managerd writes them in a
# quoted text (tools/escape.hpp); every other character it escapes is
# written as \u{HEX}.
_SHORT_ESCAPES = {'\a': '\\a', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\v': '\\v', '\f': '\\f',
                  '\r': '\\r', '\x1b': '\\e', '"': '\\"', '\\': '\\\\'}


def _printable(text, limit):
    '''@text with controls, non-printable characters and line separators
    escaped, as addon-managerd shows what a caller sent; stops once the
    result has @limit bytes or more. Returns (result, whether it stopped
    early).'''
    out = []
    size = 0
    for i, c in enumerate(text):
        if size >= limit:
            return ''.join(out), True
        if c in _SHORT_ESCAPES:
            piece = _SHORT_ESCAPES[c]
        elif ' ' <= c < '\x7f':
            piece = c
        elif (not GLib.unichar_isprint(c)
              or GLib.unichar_type(c) in (GLib.UnicodeType.LINE_SEPARATOR, GLib.UnicodeType.PARAGRAPH_SEPARATOR)):
            piece = '\\u{%X}' % ord(c)
        else:
            piece = c
        out.append(piece)
        size += len(piece.encode('utf-8'))
    return ''.join(out), False


def echo(text):
    shown, cut = _printable(text, 40)
    return '"' + shown + ('"...' if cut else '"')


def invalid_name_message(name):
    return 'invalid add-on name: %s\n' % echo(name)


# change -> the first word of its success line
DONE = {'install': 'installed', 'preinstall': 'preinstalled', 'uninstall': 'uninstalled',
        'start': 'started', 'stop': 'stopped'}


def judge(change, name, now):
    '''(value, stdout, state after) of @change of the add-on @name in state
    @now (None: not there).'''
    if not valid_name(name):
        return INVALID_NAME, invalid_name_message(name), now

    def refuse(value, why, tail=''):
        return value, '%s: %s%s\n' % (why, name, tail), now

    def move(state):
        return OK, '%s: %s\n' % (DONE[change], name), state

    if change == 'install':
        if now in ('installed', 'running'):
            return refuse(ALREADY_INSTALLED, 'already installed')
        return move('installed')
    if change == 'preinstall':
        if now == 'preinstalled':
            return refuse(ALREADY_PREINSTALLED, 'already preinstalled')
        if now:
            return refuse(ALREADY_INSTALLED, 'already installed')
        return move('preinstalled')
    if change == 'uninstall':
        if not now:
            return refuse(NOT_INSTALLED, 'not installed')
        if now == 'running':
            return refuse(RUNNING, 'running', ', stop it first')
        return move(None)
    if change == 'start':
        if now in (None, 'preinstalled'):
            return refuse(NOT_INSTALLED, 'not installed')
        if now == 'running':
            return refuse(ALREADY_RUNNING, 'already running')
        return move('running')
    # stop
    if not now:
        return refuse(NOT_INSTALLED, 'not installed')
    if now != 'running':
        return refuse(NOT_RUNNING, 'not running')
    return move('installed')


SELECTIONS = {'all': STATES, 'installed': ('installed', 'running'), 'running': ('running',)}


def answer_list(addons, command):
    if command not in SELECTIONS:
        return UNKNOWN_LIST_COMMAND, 'unknown list command: %s\n' % echo(command)
    lines = []
    size = 0
    left_out = 0
    # addon-managerd sorts by the names' bytes; they are ASCII.
    for name in sorted(addons):
        state = addons[name]
        if state not in SELECTIONS[command]:
            continue
        line = '%s %s\n' % (name, state)
        if left_out > 0 or size + len(line) + LAST_LINE_ROOM > LIST_LIMIT:
            left_out += 1
            continue
        lines.append(line)
        size += len(line)
    if left_out > 0:
        lines.append('... and %d %s left out: the list is too long for one reply; ask for fewer with '
                     'list installed or list running\n'
                     % (left_out, 'more add-on' if left_out == 1 else 'more add-ons'))
    return OK, ''.join(lines)


def answer_info(addons, name):
    if not valid_name(name):
        return INVALID_NAME, invalid_name_message(name)
    if name not in addons:
        return UNKNOWN_ADDON, 'unknown add-on: %s\n' % name
    return OK, 'name: %s\nstate: %s\n' % (name, addons[name])


# ---------------------------------------------------------------------------
# The interface's methods


def _answer(mock, method, argument):
    '''The rules' answer to @method(@argument); a change is kept.'''
    if method == 'list':
        return answer_list(mock.addons, argument)
    if method == 'info':
        return answer_info(mock.addons, argument)
    value, text, state = judge(method, argument, mock.addons.get(argument))
    if value == OK:
        if state is None:
            del mock.addons[argument]
        else:
            mock.addons[argument] = state
    return value, text


def _scripted_error(mock, method):
    if method in mock.script_errors:
        name, message = mock.script_errors[method]
        raise dbus.exceptions.DBusException(message, name=name)


def _string_method(method):
    def handle(mock, argument):
        _scripted_error(mock, method)
        if method in mock.script_replies:
            value, text = mock.script_replies[method]
        else:
            value, text = _answer(mock, method, str(argument))
        return dbus.Int32(value), dbus.String(text)
    return handle


def _formats(mock):
    _scripted_error(mock, 'formats')
    value, manifest, package, signing, architecture = mock.script_formats or mock.formats
    return (dbus.Int32(value), dbus.Array(manifest, signature='s'), dbus.Array(package, signature='s'),
            dbus.Array(signing, signature='s'), dbus.String(architecture))


# ---------------------------------------------------------------------------
# The scripted replies
#
# They are added to the mock's table of methods directly rather than as
# decorated functions of this module, which dbusmock would record among the
# calls: GetCalls() lists what the client under test did, not the test's own
# set-up.


def _method_of(name):
    if name not in METHODS:
        raise dbus.exceptions.DBusException('no method %s in %s' % (name, MAIN_IFACE), name=INVALID_ARGS)
    return str(name)


def _clear_script(mock):
    mock.script_replies = {}
    mock.script_errors = {}
    mock.script_formats = None


def _controls():
    '''The control methods, made anew for each load.'''

    @dbus.service.method(MOCK_IFACE, in_signature='sis', out_signature='')
    def SetReply(self, method, value, stdout):
        method = _method_of(method)
        if method not in STRING_METHODS:
            raise dbus.exceptions.DBusException('formats takes its reply from SetFormats', name=INVALID_ARGS)
        self.script_errors.pop(method, None)
        self.script_replies[method] = (int(value), str(stdout))

    @dbus.service.method(MOCK_IFACE, in_signature='iasasass', out_signature='')
    def SetFormats(self, value, manifest, package, signing, architecture):
        self.script_errors.pop('formats', None)
        self.script_formats = (int(value), [str(s) for s in manifest], [str(s) for s in package],
                               [str(s) for s in signing], str(architecture))

    @dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
    def SetError(self, method, error_name, message):
        method = _method_of(method)
        self.script_replies.pop(method, None)
        if method == 'formats':
            self.script_formats = None
        self.script_errors[method] = (str(error_name), str(message))

    @dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
    def ClearScript(self):
        _clear_script(self)

    return [SetReply, SetFormats, SetError, ClearScript]


# ---------------------------------------------------------------------------
# Loading


def _initial_addons(parameters):
    addons = {}
    for name, state in dict(parameters.get('addons', {})).items():
        name, state = str(name), str(state)
        if not valid_name(name):
            raise dbus.exceptions.DBusException('parameter addons: ' + invalid_name_message(name).rstrip(),
                                                name=INVALID_ARGS)
        if state not in STATES:
            raise dbus.exceptions.DBusException('parameter addons: %s: unknown state "%s" (not %s)'
                                                % (name, state, ', '.join(STATES)), name=INVALID_ARGS)
        addons[name] = state
    return addons


def load(mock, parameters):
    mock.addons = _initial_addons(parameters)
    mock.formats = (OK,
                    [str(s) for s in parameters.get('manifest_versions', ['1', '2'])],
                    [str(s) for s in parameters.get('package_format_versions', ['1'])],
                    [str(s) for s in parameters.get('signing_method_versions', ['1'])],
                    str(parameters.get('architecture', os.uname().machine)))
    _clear_script(mock)

    mock.AddMethods(MAIN_IFACE, [(name, 's', 'is', _string_method(name)) for name in STRING_METHODS]
                    + [('formats', '', 'iasasass', _formats)])
    controls = mock.methods.setdefault(MOCK_IFACE, {})
    for fn in _controls():
        controls[fn.__name__] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
