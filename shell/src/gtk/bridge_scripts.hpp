#pragma once
// The page side of the command bridge.
//
// The native message handler lives in a script world of its own, so only the bridge's own script can reach
// it: page scripts, iframes and pages of other origins run in the page world, where the handler does not
// exist. The bridge script is injected into the top frame of the application's pages only. The page world
// gets a thin `window.__KESTRELON_IPC__` that talks to the bridge world through DOM events on the top
// window, which the same-origin rule closes to every other origin; the engine copies the event details
// between the worlds (structured clone, so byte buffers travel as they are). Between the bridge world and
// the native side bytes travel as base64 text, since the engine's message channel drops typed arrays.
#include <string_view>

namespace shell::gtk::bridge {

inline constexpr const char* WORLD_NAME = "kestrelon-bridge";
inline constexpr const char* HANDLER_NAME = "kestrelon";

// Runs in the bridge world.
inline constexpr std::string_view WORLD_SCRIPT = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.kestrelon;
  if (!native) return;
  const post = native.postMessage.bind(native);
  // The native message channel carries no typed arrays: bytes cross it as base64 text.
  const toBase64 = (bytes) => bytes.toBase64();
  const fromBase64 = (text) => Uint8Array.fromBase64(text);
  const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const answer = (id, ok, value) => send('kestrelon-ipc:reply', { id, ok, value });
  window.addEventListener('kestrelon-ipc:request', (event) => {
    const request = event.detail;
    if (request === null || typeof request !== 'object') return;
    const { id, cmd } = request;
    if (typeof id !== 'number' || typeof cmd !== 'string') return;
    const body = request.body;
    let message;
    if (body instanceof ArrayBuffer) message = { cmd, bytes: toBase64(new Uint8Array(body)) };
    else if (ArrayBuffer.isView(body))
      message = { cmd, bytes: toBase64(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)) };
    else {
      let json;
      try { json = JSON.stringify(body === undefined ? null : body); } catch (error) { answer(id, false, String(error)); return; }
      message = { cmd, json };
    }
    post(message).then((reply) => {
      if (reply === null || typeof reply !== 'object') answer(id, false, 'the reply is unreadable');
      else if (typeof reply.e === 'string') answer(id, false, reply.e);
      else if (typeof reply.b === 'string') answer(id, true, fromBase64(reply.b));
      else if (typeof reply.v === 'string') answer(id, true, JSON.parse(reply.v));
      else answer(id, false, 'the reply is unreadable');
    }, (error) => answer(id, false, String(error && error.message !== undefined ? error.message : error)));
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
  window.addEventListener('kestrelon-ipc:reply', (event) => {
    const reply = event.detail;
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
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent('kestrelon-ipc:request', { detail: { id, cmd, body: args } }));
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

}  // namespace shell::gtk::bridge
