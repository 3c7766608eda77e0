// The opener's API: adds window.__PAVO_SHELL__.opener when the shell's global object exists.
(function () {
  'use strict';
  var shell = window.__PAVO_SHELL__;
  if (!shell || shell.opener) {
    return;
  }
  var opener = Object.freeze({
    openPath: function (path, app) {
      return shell.invoke('plugin:opener|open_path', { path: path, with: app === undefined ? null : app });
    },
    openUrl: function (url, app) {
      return shell.invoke('plugin:opener|open_url', { url: url, with: app === undefined ? null : app });
    },
    revealItemInDir: function (paths) {
      return shell.invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
    },
  });
  Object.defineProperty(window, '__PAVO_SHELL__', {
    value: Object.freeze({ invoke: shell.invoke, opener: opener }),
    enumerable: false,
    configurable: true,
    writable: false,
  });
})();
