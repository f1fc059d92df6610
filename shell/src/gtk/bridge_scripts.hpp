#pragma once
// The page side of the command bridge.
//
// Two native message handlers. The bridge's own handler lives in a script world of its own, so only the
// bridge's script can reach it: page scripts, iframes and pages of other origins run in the page world, where
// that handler does not exist. The bridge script is injected into the top frame of the application's pages
// only, and through that handler it learns the page's two secrets: the call secret and the key.
//
// Small calls go straight from the page world to the call handler, one text message and one text reply with
// no world between (a round trip through the bridge world costs two event dispatches and a promise, as much as
// the call itself). That handler is seen by every frame of every page in the web view, so it answers only
// calls that carry the call secret of the page shown now. The bridge world hands that secret to the page
// world of the top frame once, as the page starts, in a DOM event on the top window, which the same-origin rule
// closes to every other origin; a new page gets a new secret.
//
// Byte bodies up to a threshold ride a call as text of one character per byte. Larger ones travel as the
// body of a request and of a response on the application's own scheme, which carries raw bytes. Such a request
// is admitted only with the page's key, which never leaves the bridge world: the page world makes the request
// and hands it to the bridge world, which opens it on the bridge's path and sets the key header; the page
// world then sends its bytes and reads the reply's bytes itself. So no byte crosses between the worlds: a
// request's headers cannot be read back, and opening the request again drops them.
#include <string>
#include <string_view>

namespace shell::gtk::bridge {

inline constexpr const char* WORLD_NAME = "kestrelon-bridge";
inline constexpr const char* HANDLER_NAME = "kestrelon";  // in the bridge world
inline constexpr const char* CALL_HANDLER_NAME = "kestrelon_call";  // in the page world

// The path under the application's origin where the bridge's requests go, and their headers.
inline constexpr std::string_view IPC_PATH = "/.kestrelon-ipc/";
inline constexpr const char* KEY_HEADER = "Kestrelon-Key";
// What the request is for: "call/" + the percent-encoded command name, or "reply/" + a held reply's ticket.
inline constexpr const char* ROUTE_HEADER = "Kestrelon-Route";
// The size of the request's body as the page gives it, so the native side reads it into one buffer.
inline constexpr const char* SIZE_HEADER = "Kestrelon-Size";
inline constexpr const char* REPLY_HEADER = "Kestrelon-Reply";

// Runs in the bridge world, after a line that defines the transport's constants (see world_script()).
inline constexpr std::string_view WORLD_SCRIPT = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.kestrelon;
  if (!native) return;
  const { base, keyHeader } = KESTRELON_TRANSPORT;
  const post = native.postMessage.bind(native);
  const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const errorText = (error) => String(error && error.message !== undefined ? error.message : error);

  // The page's call secret, for the page world: "s" + the secret, or "e" + why there is none. Asked for as the
  // page starts (the page world's script is in place by the time the answer comes), and again when the page
  // world asks after a failure.
  const handSecret = () => post('s').then(
    (reply) => typeof reply === 'string' && (reply[0] === 's' || reply[0] === 'e') ? reply : 'ethe bridge has no call secret',
    (error) => 'e' + errorText(error)).then((text) => send('kestrelon-ipc:secret', text));
  window.addEventListener('kestrelon-ipc:secret-request', handSecret);
  handSecret();

  // The page's request for a byte body, opened here with the page's key (see above).
  let pageKey = null;
  const key = () => pageKey || (pageKey = post('k').then((reply) => {
    if (typeof reply === 'string' && reply[0] === 'k') return reply.slice(1);
    throw typeof reply === 'string' && reply[0] === 'e' ? reply.slice(1) : 'the bridge has no key for this page';
  }).catch((error) => { pageKey = null; throw error; }));
  window.addEventListener('kestrelon-ipc:carrier', (event) => {
    const request = event.relatedTarget;
    if (!(request instanceof XMLHttpRequest) || request.readyState !== XMLHttpRequest.UNSENT) return;
    // An empty text: opened; otherwise why not.
    const armed = (outcome) => request.dispatchEvent(new CustomEvent('kestrelon-ipc:armed', { detail: outcome }));
    key().then((value) => {
      try {
        request.open('POST', base);
        request.setRequestHeader(keyHeader, value);
      } catch (error) { return armed(errorText(error) || 'the request cannot be opened'); }
      armed('');
    }, (error) => armed(errorText(error)));
  });

  // A message to a callback channel of the page: the native side gives its JSON text, the engine parses it.
  Object.defineProperty(globalThis, '__kestrelon_channel', {
    value: (id, message) => send('kestrelon-ipc:channel', { id, message: JSON.parse(message) }),
  });
})();)JS";

// Runs in the page world, called with the transport's constants (see page_script()).
inline constexpr std::string_view PAGE_SCRIPT = R"JS(((transport) => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KESTRELON_IPC__')) return;
  const { callHandler, threshold, maxBody, routeHeader, sizeHeader, replyHeader } = transport;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[callHandler];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const errorText = (error) => String(error && error.message !== undefined ? error.message : error);

  // The call secret, from the bridge world: every call carries it. Calls made before it comes wait for it, and
  // go out in the order they were made as soon as it comes.
  let secret = null;
  let asking = true;  // the bridge world asks for it as the page starts
  let waiting = [];   // each gets null once the secret is here, or why there is none
  window.addEventListener('kestrelon-ipc:secret', (event) => {
    const text = event.detail;
    if (typeof text !== 'string' || secret !== null) return;
    if (text[0] === 's') secret = text.substring(1);
    else asking = false;  // the next call asks again
    const calls = waiting;
    waiting = [];
    for (const go of calls) go(secret !== null ? null : text.substring(1));
  });

  // Byte bodies up to the threshold ride the message channel as text of one character per byte.
  const toText = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return text;
  };
  const fromText = (text, from) => {
    const bytes = new Uint8Array(text.length - from);
    for (let i = from; i < text.length; ++i) bytes[i - from] = text.charCodeAt(i);
    return bytes;
  };
  const fromJson = (text, resolve, reject) => {
    let value;
    try { value = JSON.parse(text); } catch (error) { reject(String(error.message)); return; }
    resolve(value);
  };
  // Larger ones go as the body of a request that the bridge world opens with the page's key.
  const carry = (route, body, resolve, reject) => {
    const request = new XMLHttpRequest();
    request.responseType = 'arraybuffer';
    request.addEventListener('kestrelon-ipc:armed', (event) => {
      if (event.detail !== '' || request.readyState !== XMLHttpRequest.OPENED) {
        reject(String(event.detail || 'the bridge did not open the request'));
        return;
      }
      request.setRequestHeader(routeHeader, route);
      if (body !== null) request.setRequestHeader(sizeHeader, String(body.length));
      request.send(body);
    }, { once: true });
    request.onload = () => {
      const kind = request.getResponseHeader(replyHeader);
      if (kind === 'bytes') return resolve(new Uint8Array(request.response));
      const text = new TextDecoder().decode(request.response);
      if (kind === 'json') return fromJson(text, resolve, reject);
      reject(kind === 'error' ? text : 'the reply is unreadable');
    };
    request.onerror = request.onabort = () => reject('the call did not reach the application');
    window.dispatchEvent(new FocusEvent('kestrelon-ipc:carrier', { relatedTarget: request }));
  };
  // A reply: "v" and JSON text, "e" and a rejection's text, "b" and bytes as text, or "t" and the ticket of
  // bytes that wait on the scheme. A rejection is its text, never an Error.
  const settle = (reply) => {
    switch (typeof reply === 'string' ? reply[0] : undefined) {
      case 'v': try { return JSON.parse(reply.substring(1)); } catch (error) { throw String(error.message); }
      case 'e': throw reply.substring(1);
      case 'b': return fromText(reply, 1);
      case 't': return new Promise((resolve, reject) => carry('reply/' + reply.substring(1), null, resolve, reject));
      default: throw 'the reply is unreadable';
    }
  };
  const failed = (error) => { throw errorText(error); };
  // One call: its text ("j" or "b", the percent-encoded name, "\n", the payload) goes out with the secret.
  const send = (text) => {
    if (secret !== null) return post(secret + text).then(settle, failed);
    return new Promise((resolve, reject) => {
      waiting.push((why) => {
        if (why !== null) reject(why);
        else post(secret + text).then(settle, failed).then(resolve, reject);
      });
      if (asking) return;
      asking = true;
      window.dispatchEvent(new Event('kestrelon-ipc:secret-request'));
    });
  };
  // Callback channels: a plain object {__channel__: id} travels in a command's arguments; the native side sends
  // its messages here, in order.
  const channels = new Map();
  let nextChannel = 1;
  window.addEventListener('kestrelon-ipc:channel', (event) => {
    const delivery = event.detail;
    if (delivery === null || typeof delivery !== 'object') return;
    const handler = channels.get(delivery.id);
    if (handler === undefined) return;
    try { handler(delivery.message); } catch (error) { console.error(error); }
  });
  const channel = (handler) => {
    if (typeof handler !== 'function') throw 'the channel handler must be a function';
    const id = nextChannel++;
    channels.set(id, handler);
    return Object.freeze({ __channel__: id });
  };
  const closeChannel = (made) => made !== null && typeof made === 'object' && channels.delete(made.__channel__);
  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('the command name must be a string');
    let name;
    try { name = encodeURIComponent(cmd); } catch (error) { return Promise.reject('the command name is not valid text'); }
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      if (bytes.length > maxBody)
        return Promise.reject(`the command body of ${bytes.length} bytes is larger than the limit of ${maxBody} bytes`);
      if (bytes.length > threshold) return new Promise((resolve, reject) => carry('call/' + name, bytes, resolve, reject));
      return send('b' + name + '\n' + toText(bytes));
    }
    let json;
    try { json = JSON.stringify(args === undefined ? null : args); } catch (error) { return Promise.reject(errorText(error)); }
    if (json === undefined) return Promise.reject('the command arguments are missing');
    return send('j' + name + '\n' + json);
  };
  // Events come through a channel of their own for each listener; its id is the listener's id.
  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'the event handler must be a function';
    const made = channel((message) => handler({ event: message.event, id: made.__channel__, payload: message.payload }));
    try {
      await invoke('plugin:event|listen', { event, handler: made });
    } catch (error) {
      closeChannel(made);
      throw error;
    }
    return () => closeChannel(made) ? invoke('plugin:event|unlisten', { event, eventId: made.__channel__ }) : Promise.resolve(null);
  };
  Object.defineProperty(window, '__KESTRELON_IPC__', {
    value: Object.freeze({ invoke, listen, channel, closeChannel }), writable: false, enumerable: false, configurable: false,
  });
  const ready = () => window.dispatchEvent(new Event('kestrelon-ipc-ready'));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
}))JS";

// The page world's script with its constants: the call handler's name, the threshold above which byte bodies
// take the scheme, the largest body and the header names.
std::string page_script();

// The bridge world's script with its constants: the bridge's URL and the key's header.
std::string world_script();

}  // namespace shell::gtk::bridge
