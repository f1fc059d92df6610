#pragma once
// The page side of the command bridge.
//
// The native message handler lives in a script world of its own, so only the bridge's own script can reach
// it: page scripts, iframes and pages of other origins run in the page world, where the handler does not
// exist. The bridge script is injected into the top frame of the application's pages only. The page world
// gets a thin `window.__KESTRELON_IPC__` that talks to the bridge world through DOM events on the top
// window, which the same-origin rule closes to every other origin.
//
// Everything that crosses between the worlds is text, which the engine hands over as it is (objects it would
// copy by structured clone). A small call is one text message and one text reply all the way to the native
// side, byte bodies as text of one character per byte. Byte bodies above a threshold travel as the body of a
// request and of a response on the application's own scheme, which carries raw bytes. Such a request is
// admitted only with the key of the page it comes from, which only the bridge world learns: the page world
// makes the request and hands it to the bridge world, which opens it on the bridge's path and sets the key
// header; the page world then sends its bytes and reads the reply's bytes itself. So no byte crosses between
// the worlds, and the key never leaves the bridge world: a request's headers cannot be read back, and opening
// the request again drops them.
#include <string>
#include <string_view>

namespace shell::gtk::bridge {

inline constexpr const char* WORLD_NAME = "kestrelon-bridge";
inline constexpr const char* HANDLER_NAME = "kestrelon";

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

  // A call comes as one text: its number, "\n", then "j" + the name + "\n" + JSON text or "b" + the name + "\n"
  // + bytes as text. Its reply goes back as text the same way: the number, "\n", then "v", "e", "b" or "t" and
  // the rest. Only calls are passed on, and only replies are passed back.
  window.addEventListener('kestrelon-ipc:request', (event) => {
    const request = event.detail;
    if (typeof request !== 'string') return;
    const cut = request.indexOf('\n');
    if (cut < 1 || !Number.isSafeInteger(Number(request.slice(0, cut)))) return;
    if (request[cut + 1] !== 'j' && request[cut + 1] !== 'b') return;
    const reply = (text) => send('kestrelon-ipc:reply', request.slice(0, cut + 1) + text);
    post(request.slice(cut + 1)).then((answer) => {
      const kind = typeof answer === 'string' ? answer[0] : undefined;
      reply(kind === 'v' || kind === 'e' || kind === 'b' || kind === 't' ? answer : 'ethe reply is unreadable');
    }, (error) => reply('e' + errorText(error)));
  });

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
  const { threshold, maxBody, routeHeader, sizeHeader, replyHeader } = transport;
  const pending = new Map();
  let nextCall = 1;
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (call === undefined) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  };
  const settleJson = (id, text) => {
    let value;
    try { value = JSON.parse(text); } catch (error) { return settle(id, false, String(error.message)); }
    settle(id, true, value);
  };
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
  // Larger ones go as the body of a request that the bridge world opens with the page's key.
  const carry = (id, route, body) => {
    const request = new XMLHttpRequest();
    request.responseType = 'arraybuffer';
    request.addEventListener('kestrelon-ipc:armed', (event) => {
      if (event.detail !== '' || request.readyState !== XMLHttpRequest.OPENED)
        return settle(id, false, String(event.detail || 'the bridge did not open the request'));
      request.setRequestHeader(routeHeader, route);
      if (body !== null) request.setRequestHeader(sizeHeader, String(body.length));
      request.send(body);
    }, { once: true });
    request.onload = () => {
      const kind = request.getResponseHeader(replyHeader);
      if (kind === 'bytes') return settle(id, true, new Uint8Array(request.response));
      const text = new TextDecoder().decode(request.response);
      if (kind === 'json') return settleJson(id, text);
      settle(id, false, kind === 'error' ? text : 'the reply is unreadable');
    };
    request.onerror = request.onabort = () => settle(id, false, 'the call did not reach the application');
    window.dispatchEvent(new FocusEvent('kestrelon-ipc:carrier', { relatedTarget: request }));
  };
  // A reply: the call's number, "\n", then "v" and JSON text, "e" and a rejection's text, "b" and bytes as
  // text, or "t" and the ticket of bytes that wait on the scheme.
  window.addEventListener('kestrelon-ipc:reply', (event) => {
    const reply = event.detail;
    if (typeof reply !== 'string') return;
    const cut = reply.indexOf('\n');
    const id = Number(reply.slice(0, cut));
    if (cut < 1 || !pending.has(id)) return;
    switch (reply[cut + 1]) {
      case 'v': return settleJson(id, reply.slice(cut + 2));
      case 'e': return settle(id, false, reply.slice(cut + 2));
      case 'b': return settle(id, true, fromText(reply, cut + 2));
      case 't': return carry(id, 'reply/' + reply.slice(cut + 2), null);
      default: return settle(id, false, 'the reply is unreadable');
    }
  });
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
  const request = (text) => window.dispatchEvent(new CustomEvent('kestrelon-ipc:request', { detail: text }));
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    if (typeof cmd !== 'string') { reject('the command name must be a string'); return; }
    let name;
    try { name = encodeURIComponent(cmd); } catch (error) { reject('the command name is not valid text'); return; }
    const id = nextCall++;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      if (bytes.length > maxBody) {
        reject(`the command body of ${bytes.length} bytes is larger than the limit of ${maxBody} bytes`);
        return;
      }
      pending.set(id, { resolve, reject });
      if (bytes.length > threshold) carry(id, 'call/' + name, bytes);
      else request(id + '\nb' + name + '\n' + toText(bytes));
      return;
    }
    let json;
    try { json = JSON.stringify(args === undefined ? null : args); }
    catch (error) { reject(String(error && error.message !== undefined ? error.message : error)); return; }
    if (json === undefined) { reject('the command arguments are missing'); return; }
    pending.set(id, { resolve, reject });
    request(id + '\nj' + name + '\n' + json);
  });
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

// The page world's script with its constants: the threshold above which byte bodies take the scheme, the
// largest body and the header names.
std::string page_script();

// The bridge world's script with its constants: the bridge's URL and the key's header.
std::string world_script();

}  // namespace shell::gtk::bridge
