// The shell's global API: window.__PAVO_SHELL__.invoke(cmd, args, options) sends one command
// to the native shell and returns a promise that settles with its JSON answer or its message.
(function () {
  'use strict';
  if (window.__PAVO_SHELL__) {
    return;
  }
  var BINDING = '__pavoShellPost';

  // Shift+Esc would open the browser's task manager over the app, which has no use for it.
  function noTaskManager(event) {
    if (event.key === 'Escape' && event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
    }
  }
  window.addEventListener('keydown', noTaskManager, true);

  // The bridge belongs to the window's top document only: a frame inside it (a mail body is one,
  // on the app's own origin) gets no shell object, and the browser's binding is taken away from
  // it before anything in it runs. The shell does not hear frames either way.
  if (window.top !== window) {
    try {
      delete window[BINDING];
    } catch (error) {
      // Not removable: the shell still refuses whatever a frame sends.
    }
    return;
  }
  // The most a message may cost on its way to the shell (the browser carries it as JSON text,
  // each character outside printable ASCII as a six-character escape), far below what the
  // browser's pipe to the shell can carry.
  var LIMIT = 32 * 1024 * 1024;
  var pending = new Map();
  var nextId = 1;

  function wireSize(text) {
    if (text.length > LIMIT) {
      return text.length;
    }
    if (text.length * 6 <= LIMIT) {
      return text.length;
    }
    var size = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      size += c >= 0x20 && c < 0x7f ? (c === 0x22 || c === 0x5c ? 2 : 1) : 6;
    }
    return size;
  }

  function megabytes(bytes) {
    var mb = bytes / (1024 * 1024);
    return (mb >= 10 ? Math.round(mb) : Math.round(mb * 10) / 10) + ' MB';
  }

  function tooLarge(name, size) {
    var shown = name.length > 40 ? name.slice(0, 40) + '\u2026' : name;
    return 'Command "' + shown + '" was not sent: its message of ' + megabytes(size) + ' is larger than the ' +
      megabytes(LIMIT) + ' that can be sent to the shell';
  }

  // Calls to the binding itself are held to the same limit.
  var rawPost = window[BINDING];
  if (typeof rawPost === 'function') {
    try {
      Object.defineProperty(window, BINDING, {
        value: function (message) {
          if (typeof message === 'string' && wireSize(message) > LIMIT) {
            throw new RangeError('A message of ' + megabytes(wireSize(message)) + ' is larger than the ' +
              megabytes(LIMIT) + ' that can be sent to the shell');
          }
          return rawPost(message);
        },
        enumerable: false,
        configurable: true,
        writable: true,
      });
    } catch (error) {
      // Left as the browser made it; the shell refuses oversized messages itself.
    }
  }

  function settle(id, ok, value) {
    var entry = pending.get(id);
    if (!entry) {
      return false;
    }
    pending.delete(id);
    if (ok) {
      entry.resolve(value);
    } else {
      entry.reject(value);
    }
    return true;
  }

  function invoke(cmd, args, options) {
    if (args === undefined) {
      args = {};
    }
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string' || cmd.length === 0) {
        reject('invoke needs a command name');
        return;
      }
      var post = window[BINDING];
      if (typeof post !== 'function') {
        reject('the shell bridge is not available in this page');
        return;
      }
      var id = nextId++;
      var message;
      try {
        message = JSON.stringify({ id: id, cmd: cmd, args: args, options: options === undefined ? null : options });
      } catch (error) {
        reject('command ' + cmd + ' has arguments that cannot be sent: ' + String(error));
        return;
      }
      var size = wireSize(message);
      if (size > LIMIT) {
        reject(tooLarge(cmd, size));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(message);
      } catch (error) {
        pending.delete(id);
        reject('command ' + cmd + ' could not be sent: ' + String(error));
      }
    });
  }

  // Frames of this origin that run no script of their own (the mail body) get the same guard
  // from here, each time they load a document.
  document.addEventListener(
    'load',
    function (event) {
      var target = event.target;
      if (!target || target.tagName !== 'IFRAME') {
        return;
      }
      try {
        target.contentWindow.addEventListener('keydown', noTaskManager, true);
      } catch (error) {
        // Another origin's frame: the app shows none.
      }
    },
    true,
  );

  Object.defineProperty(window, '__PAVO_SHELL_SETTLE__', {
    value: settle,
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, '__PAVO_SHELL__', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false,
    configurable: true,
    writable: false,
  });
})();
