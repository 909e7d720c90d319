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

  // ---- Call audio as a screen share: getDisplayMedia answered by the program ----

  var SAMPLE_RATE = 16000;
  var SILENCE_CHECK_MS = 100;
  var SILENCE_GAP_MS = 150;
  var FRAME_SAMPLES = 1600;

  // A browser's answer when the person declines: the program's refusal text as the message.
  function refuse(message) {
    var text = message === undefined || message === null || message === '' ? 'Not allowed' : String(message);
    return new DOMException(text, 'NotAllowedError');
  }

  // A tiny black video track, so that the stream looks like the screen share the page asked for.
  function blankVideo() {
    var canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 9;
    canvas.getContext('2d').fillRect(0, 0, 16, 9);
    return canvas.captureStream(0).getVideoTracks()[0];
  }

  // Frames written as a live track: stamped by the clock, so that speech after a pause is not
  // pulled forward, and filled with silence while nothing comes, so the track never stalls.
  function generatorSink() {
    var generator = new MediaStreamTrackGenerator({ kind: 'audio' });
    var writer = generator.writable.getWriter();
    var next = 0;
    var lastFrameAt = performance.now();
    function write(data) {
      lastFrameAt = performance.now();
      var timestamp = Math.max(next, performance.now() * 1000);
      next = timestamp + (data.length * 1e6) / SAMPLE_RATE;
      try {
        var frame = new AudioData({
          format: 's16',
          sampleRate: SAMPLE_RATE,
          numberOfFrames: data.length,
          numberOfChannels: 1,
          timestamp: timestamp,
          data: data,
        });
        quiet(writer.write(frame));
      } catch (e) {
        // The track has ended; nothing to write to.
      }
    }
    var filler = setInterval(function () {
      if (performance.now() - lastFrameAt > SILENCE_GAP_MS) write(new Int16Array(FRAME_SAMPLES));
    }, SILENCE_CHECK_MS);
    return {
      track: generator,
      write: write,
      close: function () {
        clearInterval(filler);
        try {
          quiet(writer.close());
        } catch (e) {
          // Already closed.
        }
      },
    };
  }

  // For engines without a track generator: a Web Audio graph that plays the frames resampled
  // to the context's rate, at most half a second behind.
  function webAudioSink() {
    var ctx = new AudioContext();
    var rate = ctx.sampleRate;
    var limit = Math.floor(rate / 2);
    var queue = new Float32Array(0);
    var node = ctx.createScriptProcessor(2048, 1, 1);
    var dest = ctx.createMediaStreamDestination();
    node.onaudioprocess = function (event) {
      var out = event.outputBuffer.getChannelData(0);
      var n = Math.min(out.length, queue.length);
      out.set(queue.subarray(0, n));
      out.fill(0, n);
      queue = queue.subarray(n);
    };
    node.connect(dest);
    return {
      track: dest.stream.getAudioTracks()[0],
      write: function (data) {
        var len = Math.floor((data.length * rate) / SAMPLE_RATE);
        var up = new Float32Array(len);
        for (var i = 0; i < len; i++) {
          var x = (i * SAMPLE_RATE) / rate;
          var k = Math.floor(x);
          var a = k < data.length ? data[k] : 0;
          var b = k + 1 < data.length ? data[k + 1] : a;
          up[i] = (a + (b - a) * (x - k)) / 32768;
        }
        var joined = new Float32Array(queue.length + len);
        joined.set(queue);
        joined.set(up, queue.length);
        queue = joined.length > limit ? joined.subarray(joined.length - limit) : joined;
      },
      close: function () {
        node.disconnect();
        quiet(new Promise(function (r) { r(ctx.close()); }));
      },
    };
  }

  function audioSink() {
    return typeof window.MediaStreamTrackGenerator === 'function' ? generatorSink() : webAudioSink();
  }

  if (navigator.mediaDevices) {
    navigator.mediaDevices.getDisplayMedia = async function (options) {
      options = options || {};
      var wantAudio = Boolean(options.audio);
      var tracks = [];
      var speakersMuted = false;
      if (wantAudio) {
        var sink = audioSink();
        var channel = new (shell().core.Channel)();
        channel.onmessage = function (frame) {
          sink.write(Int16Array.from(frame));
        };
        var started;
        try {
          started = await invoke('capture_start', { onFrame: channel });
        } catch (err) {
          sink.close();
          throw refuse(err);
        }
        speakersMuted = Boolean(started && started.muted);
        // The shell's number for this capture: stopping this track must not end a newer one.
        var capture = started && typeof started.capture === 'number' ? started.capture : null;
        var track = sink.track;
        var builtInStop = track.stop;
        var stopped = false;
        track.stop = function () {
          if (stopped) return;
          stopped = true;
          quiet(invoke('capture_stop', capture === null ? {} : { capture: capture }));
          sink.close();
          builtInStop.call(track);
        };
        tracks.push(track);
      } else {
        try {
          await invoke('capture_permit');
        } catch (err) {
          throw refuse(err);
        }
      }
      tracks.push(blankVideo());
      var stream = new MediaStream(tracks);
      if (wantAudio && speakersMuted) {
        Object.defineProperty(stream, 'talvenSpeakersMuted', {
          value: true,
          writable: false,
          enumerable: false,
          configurable: false,
        });
      }
      return stream;
    };
  }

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
    // Runs every 3 s for the life of the page, so its usual paths throw nothing: an exception
    // makes the engine read back this script's source, which keeps the renderer waking up.
    var storedLang = function () {
      var text = null;
      try {
        text = window.localStorage.getItem('tlv-lang');
      } catch (e) {
        return '';  // storage refused to this document
      }
      if (typeof text !== 'string' || text === '') return '';
      var stored;
      try {
        stored = JSON.parse(text);
      } catch (e) {
        return '';
      }
      var state = stored !== null && typeof stored === 'object' ? stored.state : null;
      var value = state !== null && typeof state === 'object' ? state.lang : '';
      return typeof value === 'string' ? value : '';
    };
    var sendLang = function () {
      var value = storedLang();
      if (value !== '' && value !== lastLang) {
        lastLang = value;
        quiet(invoke('ui_lang', { lang: value }));
      }
    };
    window.addEventListener('load', sendLang);
    setInterval(sendLang, 3000);
  }
})();
