#pragma once
// The page side of the command bridge.
//
// The native message handler lives in a script world of its own, so only the bridge's own script can reach
// it: page scripts, iframes and pages of other origins run in the page world, where the handler does not
// exist. The bridge script is injected into the top frame of the application's pages only. The page world
// gets a thin `window.__KESTRELON_IPC__` that talks to the bridge world through DOM events on the top
// window, which the same-origin rule closes to every other origin; the engine copies the event details
// between the worlds (structured clone, so byte buffers travel as they are).
//
// Between the bridge world and the native side a small call is one text message and one text reply: the
// fewest conversions the engine's message channel allows, and that channel drops typed arrays. Byte bodies
// above a threshold travel as the body of a request and of a response on the application's own scheme,
// which carries raw bytes; such a request is admitted only with the key of the page it comes from, which
// only this world learns.
#include <string>
#include <string_view>

namespace shell::gtk::bridge {

inline constexpr const char* WORLD_NAME = "kestrelon-bridge";
inline constexpr const char* HANDLER_NAME = "kestrelon";

// The path under the application's origin where the bridge's requests go, and their headers.
inline constexpr std::string_view IPC_PATH = "/.kestrelon-ipc/";
inline constexpr const char* KEY_HEADER = "Kestrelon-Key";
inline constexpr const char* REPLY_HEADER = "Kestrelon-Reply";

// Runs in the bridge world, after a line that defines the transport's constants (see world_script()).
inline constexpr std::string_view WORLD_SCRIPT = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.kestrelon;
  if (!native) return;
  const { threshold, maxBody, base, keyHeader, replyHeader } = KESTRELON_TRANSPORT;
  const post = native.postMessage.bind(native);
  const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const answer = (id, ok, value) => send('kestrelon-ipc:reply', { id, ok, value });
  const fail = (id, error) => answer(id, false, String(error && error.message !== undefined ? error.message : error));

  // ---- transport ----
  // Small byte bodies ride the message channel as text of one character per byte.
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
  let pageKey = null;
  const key = () => pageKey || (pageKey = post('k').then((reply) => {
    if (typeof reply === 'string' && reply[0] === 'k') return reply.slice(1);
    throw typeof reply === 'string' && reply[0] === 'e' ? reply.slice(1) : 'the bridge has no key for this page';
  }).catch((error) => { pageKey = null; throw error; }));
  const viaScheme = async (id, path, init) => {
    try {
      const headers = { [keyHeader]: await key() };
      const response = await fetch(base + path, { ...init, headers, cache: 'no-store' });
      const kind = response.headers.get(replyHeader);
      if (kind === 'bytes') return answer(id, true, new Uint8Array(await response.arrayBuffer()));
      const text = await response.text();
      if (kind === 'json') return answer(id, true, JSON.parse(text));
      answer(id, false, kind === 'error' ? text : 'the reply is unreadable');
    } catch (error) { fail(id, error); }
  };
  const onReply = (id) => (reply) => {
    if (typeof reply !== 'string' || reply.length === 0) return answer(id, false, 'the reply is unreadable');
    switch (reply[0]) {
      case 'v': return answer(id, true, JSON.parse(reply.slice(1)));
      case 'e': return answer(id, false, reply.slice(1));
      case 'b': return answer(id, true, fromText(reply, 1));
      case 't': return viaScheme(id, 'reply/' + reply.slice(1), { method: 'GET' });
      default: return answer(id, false, 'the reply is unreadable');
    }
  };
  const call = (id, cmd, body) => {
    let name;
    try { name = encodeURIComponent(cmd); } catch (error) { return answer(id, false, 'the command name is not valid text'); }
    if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
      const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
      if (bytes.length > maxBody)
        return answer(id, false, `the command body of ${bytes.length} bytes is larger than the limit of ${maxBody} bytes`);
      if (bytes.length > threshold) return viaScheme(id, 'call/' + name, { method: 'POST', body: bytes });
      return post('b' + name + '\n' + toText(bytes)).then(onReply(id), (error) => fail(id, error));
    }
    let json;
    try { json = JSON.stringify(body === undefined ? null : body); } catch (error) { return fail(id, error); }
    if (json === undefined) return answer(id, false, 'the command arguments are missing');
    post('j' + name + '\n' + json).then(onReply(id), (error) => fail(id, error));
  };

  // A call with JSON arguments comes as one text, the call's number and "\n" before its message, and its reply
  // goes back as text the same way: the engine hands texts between the worlds as they are. Only such calls
  // come this way; anything else in the text is not passed on.
  const relay = (request) => {
    const cut = request.indexOf('\n');
    const id = cut > 0 ? Number(request.slice(0, cut)) : NaN;
    if (!Number.isSafeInteger(id) || request[cut + 1] !== 'j') return;
    const prefix = request.slice(0, cut + 1);
    post(request.slice(cut + 1)).then((reply) => {
      if (typeof reply === 'string' && (reply[0] === 'v' || reply[0] === 'e')) send('kestrelon-ipc:reply', prefix + reply);
      else onReply(id)(reply);
    }, (error) => fail(id, error));
  };

  window.addEventListener('kestrelon-ipc:request', (event) => {
    const request = event.detail;
    if (typeof request === 'string') return relay(request);
    if (request === null || typeof request !== 'object') return;
    const { id, cmd } = request;
    if (typeof id !== 'number' || typeof cmd !== 'string') return;
    call(id, cmd, request.body);
  });
  // A message to a callback channel of the page: the native side gives its JSON text, the engine parses it.
  Object.defineProperty(globalThis, '__kestrelon_channel', {
    value: (id, message) => send('kestrelon-ipc:channel', { id, message: JSON.parse(message) }),
  });
})();)JS";

// Runs in the page world.
inline constexpr std::string_view PAGE_SCRIPT = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KESTRELON_IPC__')) return;
  const pending = new Map();
  let nextCall = 1;
  // A text reply: the call's number, "\n", then "v" and JSON text or "e" and a rejection's text.
  const settleText = (reply) => {
    const cut = reply.indexOf('\n');
    const id = Number(reply.slice(0, cut));
    const call = pending.get(id);
    if (cut < 1 || call === undefined) return;
    pending.delete(id);
    const text = reply.slice(cut + 2);
    if (reply[cut + 1] !== 'v') return call.reject(reply[cut + 1] === 'e' ? text : 'the reply is unreadable');
    let value;
    try { value = JSON.parse(text); } catch (error) { return call.reject(String(error.message)); }
    call.resolve(value);
  };
  window.addEventListener('kestrelon-ipc:reply', (event) => {
    const reply = event.detail;
    if (typeof reply === 'string') return settleText(reply);
    if (reply === null || typeof reply !== 'object') return;
    const call = pending.get(reply.id);
    if (call === undefined) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.value);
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
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    if (typeof cmd !== 'string') { reject('the command name must be a string'); return; }
    const id = nextCall++;
    let detail = { id, cmd, body: args };
    if (!(args instanceof ArrayBuffer || ArrayBuffer.isView(args))) {
      let name, json;
      try { name = encodeURIComponent(cmd); } catch (error) { reject('the command name is not valid text'); return; }
      try { json = JSON.stringify(args === undefined ? null : args); }
      catch (error) { reject(String(error && error.message !== undefined ? error.message : error)); return; }
      if (json === undefined) { reject('the command arguments are missing'); return; }
      detail = id + '\nj' + name + '\n' + json;
    }
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent('kestrelon-ipc:request', { detail }));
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
})();)JS";

// The bridge world's script with its constants: the threshold above which byte bodies take the scheme, the
// largest body, the scheme's base URL and the header names.
std::string world_script();

}  // namespace shell::gtk::bridge
