// Installed at the start of every document in the top frame of the service windows, before the
// page's own scripts. It gives the service's web application `window.talvenDesktop`.
(function () {
  'use strict';

  var ORIGINS = __TALVEN_ORIGINS__;
  var PLATFORM = '__TALVEN_PLATFORM__';

  // Only the service's own documents get the bridge (not about:blank, not another site).
  if (ORIGINS.indexOf(window.location.origin) < 0) return;

  function shell() {
    return window.__SHELL__;
  }

  // Always a promise: a missing page API becomes a rejection rather than an exception.
  function invoke(command, args) {
    return new Promise(function (resolve) {
      resolve(shell().core.invoke(command, args || {}));
    });
  }

  function noop() {}

  // Resolves with nothing whatever happens.
  function quiet(promise) {
    return Promise.resolve(promise).then(noop, noop);
  }

  function win() {
    return shell().window.getCurrentWindow();
  }

  // Subscribes at once and returns the unsubscribe function. The subscription completes later;
  // an unsubscribe that comes first ends it as soon as it completes, and no callback runs after
  // the unsubscribe call.
  function listen(event, callback) {
    var stopped = false;
    var unlisten = null;
    try {
      shell()
        .event.listen(event, function (e) {
          if (!stopped) callback(e ? e.payload : undefined);
        })
        .then(function (fn) {
          if (stopped) quiet(new Promise(function (r) { r(fn()); }));
          else unlisten = fn;
        }, noop);
    } catch (e) {
      // No page API: the callback never runs and the unsubscribe function stays harmless.
    }
    return function () {
      if (stopped) return;
      stopped = true;
      if (unlisten) {
        var fn = unlisten;
        unlisten = null;
        quiet(new Promise(function (r) { r(fn()); }));
      }
    };
  }

  function windowOperation(name) {
    return function () {
      return quiet(new Promise(function (r) { r(win()[name]()); }));
    };
  }

  var desktop = {
    platform: PLATFORM,
    setTitleBarTheme: function (dark) {
      return quiet(invoke('set_title_bar_theme', { dark: Boolean(dark) }));
    },
    getHiddenFromCapture: function () {
      return invoke('capture_hidden_get');
    },
    setHiddenFromCapture: function (on) {
      return invoke('capture_hidden_set', { on: Boolean(on) });
    },
    onHiddenFromCapture: function (callback) {
      return listen('capture-hidden', function (payload) { callback(Boolean(payload)); });
    },
    checkForUpdates: function () {
      return quiet(invoke('check_updates'));
    },
    openOverlay: function () {
      return quiet(invoke('overlay_open'));
    },
    hideOverlay: function () {
      return quiet(invoke('overlay_hide'));
    },
    getOverlayVisible: function () {
      return invoke('overlay_visible_get');
    },
    onOverlayVisible: function (callback) {
      return listen('overlay-visible', function (payload) { callback(Boolean(payload)); });
    },
    showMain: function () {
      return quiet(invoke('main_show'));
    },
    setSessionActive: function (on) {
      return quiet(invoke('session_active', { on: Boolean(on) }));
    },
    getDetectCalls: function () {
      return invoke('detect_calls_get');
    },
    setDetectCalls: function (on) {
      return invoke('detect_calls_set', { on: Boolean(on) });
    },
    version: function () {
      return invoke('app_version');
    },
    onReadScreen: function (callback) {
      return listen('read-screen', function () { callback(); });
    },
    onAppClosing: function (callback) {
      return listen('app-closing', function () { callback(); });
    },
    onSpeakersMuted: function (callback) {
      return listen('speakers-muted', function (payload) { callback(Boolean(payload)); });
    },
    captureScreen: function () {
      return invoke('capture_screen');
    },
    windowControls: Object.freeze({
      minimize: windowOperation('minimize'),
      toggleMaximize: windowOperation('toggleMaximize'),
      close: windowOperation('close'),
    }),
  };

  Object.defineProperty(window, 'talvenDesktop', {
    value: Object.freeze(desktop),
    writable: false,
    configurable: false,
    enumerable: true,
  });

  // The page's title bar (and the overlay's header) moves the frameless window.
  window.addEventListener(
    'mousedown',
    function (e) {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      var target = e.target;
      if (!target.closest('.desktop-titlebar, [data-overlay-header]')) return;
      if (target.closest('button, a, input, select, textarea, [role=button], [data-no-drag]')) return;
      if (e.detail === 2 && target.closest('.desktop-titlebar')) {
        quiet(new Promise(function (r) { r(win().toggleMaximize()); }));
        return;
      }
      quiet(new Promise(function (r) { r(win().startDragging()); }));
    },
    true
  );

  // The web application keeps the person's language in local storage; the program follows it.
  if (window.top === window) {
    var lastLang = '';
    var sendLang = function () {
      var value = '';
      try {
        var stored = JSON.parse(window.localStorage.getItem('tlv-lang'));
        value = stored.state.lang;
      } catch (e) {
        value = '';
      }
      if (typeof value === 'string' && value !== '' && value !== lastLang) {
        lastLang = value;
        quiet(invoke('ui_lang', { lang: value }));
      }
    };
    window.addEventListener('load', sendLang);
    setInterval(sendLang, 3000);
  }
})();
