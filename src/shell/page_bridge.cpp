/*
 * Builds the JavaScript and JSON that carry calls between a page and the native side, and reads
 * what comes back. The page script gives the page PageBridge.invoke and listen, which send
 * 'zelo-bridge-call' document events with a numbered JSON detail. The relay script, built per
 * window with its label and the message handler's name, turns each call into a postMessage body of
 * label, url, cmd and args and answers through 'zelo-bridge-reply'. parse_bridge_message reads
 * that body natively, bridge_reply_text writes the envelope the page script unwraps, and
 * bridge_event_script hands events to the relay, which dispatches them as 'zelo-bridge-event'.
 */
#include "shell/page_bridge.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace zelo::shell {
namespace {

// The page half keeps its own references to the DOM and JSON functions it uses, so that a page replacing
// JSON.parse or dispatchEvent later cannot bend its calls. Replies and events are matched by number only.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  if (window.PageBridge) { return; }
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listenTo = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var pending = new Map();
  var handlers = new Map();
  var nextCall = 1;
  var nextHandler = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var detail = stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args });
      dispatch.call(doc, new Custom('zelo-bridge-call', { detail: detail }));
    });
  }

  listenTo.call(doc, 'zelo-bridge-reply', function (e) {
    var reply;
    try { reply = parse(e.detail); } catch (err) { return; }
    var call = pending.get(reply.id);
    if (!call) { return; }
    pending.delete(reply.id);
    if (!reply.ok) { call.reject(reply.value); return; }
    var envelope;
    try { envelope = parse(reply.value); } catch (err) { call.reject(String(err)); return; }
    if (envelope.ok) { call.resolve(envelope.value); } else { call.reject(envelope.value); }
  });

  listenTo.call(doc, 'zelo-bridge-event', function (e) {
    var message;
    try { message = parse(e.detail); } catch (err) { return; }
    handlers.forEach(function (entry, id) {
      if (entry.event !== message.event) { return; }
      try { entry.handler({ event: message.event, id: id, payload: message.payload }); }
      catch (err) { console.error(err); }
    });
  });

  function listen(event, handler) {
    var name = String(event);
    var id = nextHandler++;
    handlers.set(id, { event: name, handler: handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return function () {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    }, function (err) {
      handlers.delete(id);
      throw err;
    });
  }

  Object.defineProperty(window, 'PageBridge', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// The relay is assembled in pieces: this head, the window label, the tail, kBridgeHandler, then
// the body, so LABEL is a fixed string inside the script's closure rather than a value the page
// can set.
constexpr std::string_view kRelayScriptHead = R"JS((function () {
  'use strict';
  var LABEL = )JS";

// Ends the LABEL statement and starts the property access on window.webkit.messageHandlers that
// kBridgeHandler completes.
constexpr std::string_view kRelayScriptTail = R"JS(;
  var post = window.webkit.messageHandlers.)JS";

// Ends the post statement. Each reply reaches the page as JSON {id, ok, value}, where value is the
// native reply turned into a string; the page script then parses that string again as the ok/value
// envelope written by bridge_reply_text.
constexpr std::string_view kRelayScriptBody = R"JS(;
  var doc = document;
  // The engine gives a window opened by a page that page's scripts, this relay with its label included.
  // Read before any script of this document runs, so the page cannot hide it.
  var opened = window.opener !== null;
  function answer(id, ok, value) {
    doc.dispatchEvent(new CustomEvent('zelo-bridge-reply', { detail: JSON.stringify({ id: id, ok: ok, value: value }) }));
  }
  doc.addEventListener('zelo-bridge-call', function (e) {
    if (typeof e.detail !== 'string') { return; }
    var call;
    try { call = JSON.parse(e.detail); } catch (err) { return; }
    if (!call || typeof call.id !== 'number' || typeof call.cmd !== 'string') { return; }
    if (opened) { answer(call.id, false, 'the page bridge is not available in a window opened by a page'); return; }
    var body;
    try {
      body = JSON.stringify({ label: LABEL, url: String(location.href), cmd: call.cmd, args: call.args });
    } catch (err) { answer(call.id, false, String(err)); return; }
    post.postMessage(body).then(function (reply) { answer(call.id, true, String(reply)); },
                                function (err) { answer(call.id, false, err && err.message !== undefined ? err.message : String(err)); });
  });
  window.__zeloRelay = Object.freeze({
    deliver: function (text) { doc.dispatchEvent(new CustomEvent('zelo-bridge-event', { detail: text })); }
  });
})();
)JS";

// Runs after the page's own handlers of the click (window, bubbling phase, added before any page script), so
// a click the page handled itself is left to it. The link's own target wins over the document's base target.
constexpr std::string_view kOpenerLinkScript = R"JS(
(function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey || !window.PageBridge) {
      return;
    }
    var link = event.target && event.target.closest ? event.target.closest('a[href], area[href]') : null;
    if (!link) {
      return;
    }
    var target = link.getAttribute('target');
    if (target === null) {
      var base = document.querySelector('base[target]');
      target = base ? base.getAttribute('target') : '';
    }
    if (target.toLowerCase() !== '_blank' && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) < 0) {
      return;
    }
    event.preventDefault();
    window.PageBridge.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
      console.error('[zelo] could not open ' + url.href + ': ' + err);
    });
  });
})();
)JS";

// Runs in every page, after the bridge. A page's notifications go to the notification service, which only
// the grants' pages reach; elsewhere `invoke` is missing or refused, and the notification quietly shows
// nothing. What it needs is taken now, before any script of the page can replace it.
constexpr std::string_view kNotificationScript = R"JS(
(function () {
  'use strict';
  var bridge = window.PageBridge;
  var invoke = bridge && typeof bridge.invoke === 'function' ? bridge.invoke : null;
  var listenTo = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Base = EventTarget;
  var Ev = Event;
  var define = Object.defineProperty;
  var resolved = Promise.resolve.bind(Promise);
  var then = Promise.prototype.then;
  var logDebug = console.debug.bind(console);
  var closed = new WeakSet();
  var hasClosed = WeakSet.prototype.has;
  var addClosed = WeakSet.prototype.add;
  var passedOn = ['dir', 'lang', 'tag', 'icon', 'badge', 'image', 'silent', 'requireInteraction', 'renotify'];

  function fire(target, type) {
    dispatch.call(target, new Ev(type));
  }

  class Notification extends Base {
    constructor(title, options) {
      if (arguments.length === 0) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
      }
      super();
      var self = this;
      var opts = options === undefined || options === null ? {} : options;
      var args = { title: String(title), body: opts.body === undefined ? '' : String(opts.body) };
      passedOn.forEach(function (name) {
        var value = opts[name];
        if (typeof value === 'string' || typeof value === 'boolean') { args[name] = value; }
      });
      define(this, 'title', { value: args.title, enumerable: true });
      define(this, 'body', { value: args.body, enumerable: true });
      define(this, 'tag', { value: typeof args.tag === 'string' ? args.tag : '', enumerable: true });
      define(this, 'data', { value: opts.data === undefined ? null : opts.data, enumerable: true });
      ['click', 'show', 'error', 'close'].forEach(function (type) {
        self['on' + type] = null;
        listenTo.call(self, type, function (event) {
          var handler = self['on' + type];
          if (typeof handler === 'function') { handler.call(self, event); }
        });
      });
      if (!invoke) { return; }
      then.call(invoke('plugin:notification|notify', args), function () {
        if (!hasClosed.call(closed, self)) { fire(self, 'show'); }
      }, function (err) {
        logDebug('[zelo] notification not shown: ' + err);
      });
    }
    close() {
      if (hasClosed.call(closed, this)) { return; }
      addClosed.call(closed, this);
      fire(this, 'close');
    }
    static get permission() { return 'granted'; }
    static get maxActions() { return 0; }
    static requestPermission(callback) {
      if (typeof callback === 'function') {
        try { callback('granted'); } catch (err) { logDebug(err); }
      }
      return resolved('granted');
    }
  }

  define(window, 'Notification', { value: Notification, writable: true, configurable: true, enumerable: false });
})();
)JS";

// Event names use only ASCII letters, digits and - / : _; for example "app:ready/v2" passes, while
// "a b" or a name with an accented letter does not.
bool is_event_name_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '/' || c == ':' || c == '_';
}

}  // namespace

// A copy of the fixed script; it returns at once when window.PageBridge already exists, so running
// it twice in one page is harmless.
std::string bridge_page_script() {
    return std::string(kPageScript);
}

// Its handler checks for window.PageBridge at each click, so in a page without the bridge, links
// keep their default behaviour.
std::string opener_link_script() {
    return std::string(kOpenerLinkScript);
}

// For every page; where the bridge is absent or refuses the call, the page still gets a
// Notification that reports 'granted' but never fires 'show'.
PageScript notification_page_script() {
    return PageScript{std::string(kNotificationScript), PageReach::EveryPage};
}

// For a label "main" the script begins: var LABEL = "main"; var post =
// window.webkit.messageHandlers., followed by kBridgeHandler and the body.
std::string bridge_relay_script(std::string_view window_label) {
    std::string script(kRelayScriptHead);
    // The label enters the script as a JSON string, which JavaScript also reads as a string
    // literal.
    write_json_string(script, window_label);
    script += kRelayScriptTail;
    // Appended raw right after the dot, so the handler name must be a plain JavaScript property
    // name.
    script += kBridgeHandler;
    script += kRelayScriptBody;
    return script;
}

// The message is serialized twice: first to JSON text holding event and payload, then that text
// becomes a JavaScript string literal, so deliver() gets a string that the page script parses back
// into the object.
std::string bridge_event_script(std::string_view event, const nlohmann::json& payload) {
    nlohmann::json message = {{"event", std::string(event)}, {"payload", payload}};
    // The && guard makes the script do nothing, instead of throwing, in a document where the relay
    // has not defined __zeloRelay.
    std::string script = "window.__zeloRelay && window.__zeloRelay.deliver(";
    write_json_string(script, write_json(message));
    script += ");";
    return script;
}

Expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    // Duplicate keys are refused, so each of label, url, cmd and args has exactly one value to
    // read.
    auto json = read_json(text, DuplicateKeys::Reject);
    if (!json) {
        return make_unexpected("unreadable bridge message: " + json.error().to_text());
    }
    auto label = json_string(*json, "label");
    auto url = json_string(*json, "url");
    auto command = json_string(*json, "cmd");
    // All three are required; if any one is missing, the result is this error rather than a
    // partial message.
    if (!label || !url || !command) {
        return make_unexpected(std::string("bridge message without label, url or cmd"));
    }
    // args starts as an empty object: invoke(cmd) already sends {}, and invoke(cmd, null) sends
    // null, which also ends up as {} here; any other value is kept as it is, whatever its type.
    BridgeMessage message{std::string(*label), std::string(*url), std::string(*command),
                          nlohmann::json::object()};
    if (auto it = json->find("args"); it != json->end() && !it->is_null()) {
        message.args = *it;
    }
    return message;
}

// Writes the inner envelope that the page script parses after the relay's reply: ok is true only
// for Resolve, and any other kind makes the page reject the call with value.
std::string bridge_reply_text(ReplyKind kind, const nlohmann::json& value) {
    return write_json(nlohmann::json{{"ok", kind == ReplyKind::Resolve}, {"value", value}});
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!is_event_name_char(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace zelo::shell
