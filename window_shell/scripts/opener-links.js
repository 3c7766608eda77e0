// Turns clicks on links meant for another window (target "_blank", or Ctrl/Shift held) into an
// opener request instead of a navigation of this window.
(function () {
  'use strict';
  if (window.__PAVO_SHELL_LINKS__) {
    return;
  }
  Object.defineProperty(window, '__PAVO_SHELL_LINKS__', { value: true });
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  function linkOf(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.localName === 'a' || node.localName === 'area') && node.hasAttribute('href')) {
        return node;
      }
    }
    var target = event.target;
    return target && typeof target.closest === 'function' ? target.closest('a[href], area[href]') : null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    var link = linkOf(event);
    if (!link) {
      return;
    }
    var url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (error) {
      return;
    }
    if (SCHEMES.indexOf(url.protocol) < 0) {
      return;
    }
    var newWindow = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) {
      return;
    }
    event.preventDefault();
    var shell = window.__PAVO_SHELL__;
    if (shell && typeof shell.invoke === 'function') {
      shell.invoke('plugin:opener|open_url', { url: url.href }).catch(function (error) {
        console.warn('link not opened:', error);
      });
    }
  });
})();
