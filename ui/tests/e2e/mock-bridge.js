// The stand-in for the desktop shell's side of the bridge, run in the page before any page
// script. It replaces window.webkit.messageHandlers.tva (the real bridge script is loaded
// right after it) and is driven by the tests through window.__TVA_MOCK__:
//   calls       every command the page sent: {cmd, args}
//   answers     answer per command name; fail(cmd, error) queues an error for the next call
//   hold(cmd)   keeps the next call of cmd unanswered until release(cmd)
//   emit(e, p)  delivers event e with payload p to every listener, through the bridge
//   violations  security-policy violations seen by the page
// setup: {answers, failures, storage, holds}; storage seeds local storage once per tab; holds
// lists commands whose first call is held from the start, as hold(cmd) would.
/* eslint-disable no-undef */
function installMock(setup) {
  if (window.top !== window) {
    return; // like the shell's bridge: the top frame only
  }
  var calls = [];
  var listeners = new Map();
  var failures = JSON.parse(JSON.stringify(setup.failures || {}));
  var violations = [];
  var nextEventId = 1000;
  var holds = {};
  (setup.holds || []).forEach(function (cmd) {
    holds[cmd] = holds[cmd] || { armed: 0, waiting: [] };
    holds[cmd].armed += 1;
  });

  if (!sessionStorage.getItem('tva-test-started')) {
    sessionStorage.setItem('tva-test-started', '1');
    localStorage.clear();
    Object.keys(setup.storage || {}).forEach(function (k) {
      localStorage.setItem(k, setup.storage[k]);
    });
  }

  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  function reply(body) {
    return new Promise(function (resolve) {
      setTimeout(function () {
        resolve(JSON.stringify(body));
      }, 5);
    });
  }

  var mock = {
    calls: calls,
    listeners: listeners,
    violations: violations,
    answers: setup.answers || {},
    fail: function (cmd, error) {
      (failures[cmd] = failures[cmd] || []).push(error);
    },
    hold: function (cmd) {
      holds[cmd] = holds[cmd] || { armed: 0, waiting: [] };
      holds[cmd].armed += 1;
    },
    release: function (cmd) {
      var waiting = holds[cmd] ? holds[cmd].waiting.splice(0) : [];
      waiting.forEach(function (answerNow) {
        answerNow();
      });
      return waiting.length;
    },
    emit: function (event, payload) {
      var delivered = 0;
      Array.from(listeners).forEach(function (entry) {
        if (entry[1].event === event) {
          // as the shell does it: data handed over as JSON text, never as script
          window.__TVA_BRIDGE__.dispatch(entry[1].handler, JSON.stringify({ event: event, id: entry[0], payload: payload }));
          delivered += 1;
        }
      });
      return delivered;
    },
  };
  Object.defineProperty(window, '__TVA_MOCK__', { value: mock });

  function answerCommand(cmd) {
    var queued = failures[cmd];
    if (queued && queued.length > 0) {
      return reply({ err: queued.shift() });
    }
    if (Object.prototype.hasOwnProperty.call(mock.answers, cmd)) {
      return reply({ ok: mock.answers[cmd] });
    }
    return reply({ err: 'unknown command ' + cmd });
  }

  // As the shell does it: the answer goes back through the bridge's answer(), as JSON text.
  function post(text) {
    if (typeof text !== 'string') {
      throw new Error('the bridge must post JSON text');
    }
    var message = JSON.parse(text);
    handle(message).then(function (answer) {
      window.__TVA_BRIDGE__.answer(message.page, message.call, answer);
    });
  }

  window.webkit = {
    messageHandlers: {
      tva: {
        postMessage: post,
      },
    },
  };

  function handle(message) {
    var cmd = message.cmd;
    var args = message.args;
    calls.push({ cmd: cmd, args: args });
    if (cmd === 'plugin:event|listen') {
      var id = nextEventId++;
      listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
      return reply({ ok: id });
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(Number(args.eventId));
      return reply({ ok: null });
    }
    if (cmd.indexOf('plugin:') === 0) {
      return reply({ err: cmd + ' not allowed' });
    }
    var held = holds[cmd];
    if (held && held.armed > 0) {
      held.armed -= 1;
      return new Promise(function (resolve) {
        held.waiting.push(function () {
          resolve(answerCommand(cmd));
        });
      });
    }
    return answerCommand(cmd);
  }
}
