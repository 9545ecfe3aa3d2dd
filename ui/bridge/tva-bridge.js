/*
 * TOLVARA Connect command bridge.
 *
 * The desktop shell injects this file, unchanged, as a user script at document start
 * into the top frame of the main window. It is the page's only way to reach the program:
 *
 *   invoke(cmd, args)          posts JSON.stringify({cmd, args, call, page}) to the script
 *                              message handler "tva": call numbers the call in this
 *                              document, page is this document's own random token. The
 *                              program answers later through answer(); the promise resolves
 *                              with the result or rejects with the error value unchanged.
 *   answer(page, call, reply)  called by the shell with the answer to a call: reply is the
 *                              JSON text {"ok": result} or {"err": error}. An answer for
 *                              another document (an earlier load of the page) or for a call
 *                              that has no promise waiting is ignored. Returns whether it
 *                              settled a call.
 *   transformCallback(fn, once)  keeps fn under a new positive integer and returns it.
 *   unregisterCallback(id)     forgets a callback.
 *   dispatch(id, message)      called by the shell to deliver an event {event, id, payload}
 *                              to callback id. message may be the object itself or its JSON
 *                              text; it is data and is never run as script. Returns true
 *                              once the callback has run, false for an unknown id (which is
 *                              otherwise ignored): the shell counts an event as taken only
 *                              when a callback ran.
 *
 * Plain script on purpose: no modules, no eval, safe to run twice.
 */
(function () {
  'use strict';

  var root = typeof window !== 'undefined' ? window : globalThis;
  if (root.__TVA_BRIDGE__) {
    return;
  }

  var callbacks = new Map();
  var nextId = 1;
  // The calls that wait for their answer, by number.
  var waiting = new Map();
  var nextCall = 1;
  // This document's token: an answer meant for an earlier document never settles a call of
  // this one, whose numbers start again at 1.
  var page = (function () {
    var bytes = new Uint8Array(16);
    root.crypto.getRandomValues(bytes);
    return Array.prototype.map
      .call(bytes, function (b) {
        return (b + 256).toString(16).slice(1);
      })
      .join('');
  })();

  function handler() {
    var webkit = root.webkit;
    var handlers = webkit && webkit.messageHandlers;
    var tva = handlers && handlers.tva;
    return tva && typeof tva.postMessage === 'function' ? tva : null;
  }

  function readReply(reply) {
    var value = reply;
    if (typeof value === 'string') {
      try {
        value = JSON.parse(value);
      } catch (e) {
        throw 'bad reply from the program: not JSON';
      }
    }
    if (value === null || typeof value !== 'object') {
      throw 'bad reply from the program';
    }
    if (Object.prototype.hasOwnProperty.call(value, 'err')) {
      throw value.err;
    }
    if (Object.prototype.hasOwnProperty.call(value, 'ok')) {
      return value.ok;
    }
    throw 'bad reply from the program';
  }

  function invoke(cmd, args) {
    var target = handler();
    if (!target) {
      return Promise.reject('the program bridge is not available');
    }
    var call = nextCall;
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args || {}, call: call, page: page });
    } catch (e) {
      return Promise.reject('invalid args for command ' + String(cmd) + ': ' + (e && e.message ? e.message : String(e)));
    }
    nextCall += 1;
    return new Promise(function (resolve, reject) {
      waiting.set(call, { resolve: resolve, reject: reject });
      try {
        target.postMessage(text);
      } catch (e) {
        waiting.delete(call);
        reject(e && e.message ? e.message : String(e));
      }
    });
  }

  function answer(forPage, call, reply) {
    var key = Number(call);
    var entry = forPage === page ? waiting.get(key) : undefined;
    if (!entry) {
      return false;
    }
    waiting.delete(key);
    var value;
    try {
      value = readReply(reply);
    } catch (e) {
      entry.reject(e);
      return true;
    }
    entry.resolve(value);
    return true;
  }

  function transformCallback(fn, once) {
    if (typeof fn !== 'function') {
      throw new TypeError('transformCallback needs a function');
    }
    var id = nextId;
    nextId += 1;
    callbacks.set(id, { fn: fn, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(Number(id));
  }

  function dispatch(id, message) {
    var key = Number(id);
    var entry = callbacks.get(key);
    if (!entry) {
      return false;
    }
    var value = message;
    if (typeof value === 'string') {
      value = JSON.parse(value);
    }
    if (entry.once) {
      callbacks.delete(key);
    }
    entry.fn(value);
    return true;
  }

  var bridge = Object.freeze({
    invoke: invoke,
    answer: answer,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    dispatch: dispatch,
  });

  Object.defineProperty(root, '__TVA_BRIDGE__', {
    value: bridge,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
