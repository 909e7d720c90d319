// The page API `window.__SHELL__`, installed before every page's own scripts in every window of
// the program. It talks to the native side over Qt WebChannel (Linux) or WebView2's web messages
// (Windows); the native side decides every call.
(function () {
  'use strict';
  if (window.__SHELL__ || window.top !== window) return;

  var native = null;
  var waiting = [];
  // Without a prototype: a message naming "constructor" or "__proto__" finds nothing.
  var pending = Object.create(null);
  var listeners = Object.create(null);
  var channels = Object.create(null);
  var nextId = 1;

  function post(message) {
    if (native) native.call(JSON.stringify(message));
    else waiting.push(message);
  }

  function request(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending[id] = { resolve: resolve, reject: reject };
      message.id = id;
      post(message);
    });
  }

  function receive(text) {
    var m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    // A malformed message is dropped: it must neither throw here nor settle a call.
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'reply') {
      if (typeof m.id !== 'number' || typeof m.ok !== 'boolean') return;
      if (!m.ok && typeof m.error !== 'string') return;
      var p = pending[m.id];
      if (!p) return;
      delete pending[m.id];
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    } else if (m.kind === 'event') {
      (Array.isArray(m.listeners) ? m.listeners : []).forEach(function (lid) {
        var l = listeners[lid];
        if (l) {
          try {
            l({ event: m.event, id: lid, payload: m.payload });
          } catch (e) {
            setTimeout(function () { throw e; });
          }
        }
      });
    } else if (m.kind === 'channel') {
      var ch = channels[m.channel];
      if (ch && typeof ch.onmessage === 'function') ch.onmessage(m.data);
    }
  }

  function connect(attempt) {
    // WebView2 (Windows): strings both ways over its web messages. Its messages start with the
    // new document, so the native side needs no hello to tell documents apart.
    var webview = window.chrome && window.chrome.webview;
    if (webview && typeof webview.postMessage === 'function') {
      native = { call: function (text) { webview.postMessage(text); } };
      webview.addEventListener('message', function (event) {
        if (typeof event.data === 'string') receive(event.data);
      });
      var pending_first = waiting;
      waiting = [];
      pending_first.forEach(post);
      return;
    }
    if (window.qt && window.qt.webChannelTransport && window.QWebChannel) {
      new window.QWebChannel(window.qt.webChannelTransport, function (webChannel) {
        native = webChannel.objects.talvenShell;
        native.message.connect(receive);
        // First of all: this document is new, so the native side drops what belonged to the
        // one before (listeners, replies still on their way).
        if (typeof native.hello === 'function') native.hello();
        var queued = waiting;
        waiting = [];
        queued.forEach(post);
      });
    } else if (attempt < 200) {
      setTimeout(function () { connect(attempt + 1); }, 5);
    }
  }
  connect(0);

  function Channel() {
    var id = nextId++;
    channels[id] = this;
    Object.defineProperty(this, 'id', { value: id, enumerable: true });
    this.onmessage = null;
  }
  Channel.prototype.toJSON = function () {
    return { __channel: this.id };
  };

  function windowOperation(action) {
    return function () {
      return request({ op: 'window', action: action }).then(function () {});
    };
  }
  var currentWindow = Object.freeze({
    minimize: windowOperation('minimize'),
    toggleMaximize: windowOperation('toggleMaximize'),
    close: windowOperation('close'),
    startDragging: windowOperation('startDragging'),
  });

  var shell = {
    core: Object.freeze({
      invoke: function (command, args) {
        var plain = JSON.parse(JSON.stringify(args === undefined ? {} : args));
        return request({ op: 'invoke', command: String(command), args: plain });
      },
      Channel: Channel,
    }),
    event: Object.freeze({
      listen: function (event, handler) {
        return request({ op: 'listen', event: String(event) }).then(function (lid) {
          listeners[lid] = handler;
          return function () {
            delete listeners[lid];
            return request({ op: 'unlisten', listener: lid }).then(function () {});
          };
        });
      },
    }),
    window: Object.freeze({
      getCurrentWindow: function () {
        return currentWindow;
      },
    }),
  };
  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
  });
})();
