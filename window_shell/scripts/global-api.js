// The shell's global API: window.__PAVO_SHELL__.invoke(cmd, args, options) sends one command
// to the native shell and returns a promise that settles with its JSON answer or its message.
(function () {
  'use strict';
  if (window.__PAVO_SHELL__) {
    return;
  }
  var BINDING = '__pavoShellPost';
  var pending = new Map();
  var nextId = 1;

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
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(message);
      } catch (error) {
        pending.delete(id);
        reject('command ' + cmd + ' could not be sent: ' + String(error));
      }
    });
  }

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
