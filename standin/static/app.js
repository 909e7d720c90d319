// The stand-in web application: uses window.talvenDesktop the way the real service does.
(function () {
  'use strict';
  var desktop = window.talvenDesktop;
  var $ = function (id) { return document.getElementById(id); };
  var overlay = new URLSearchParams(location.search).has('overlay');

  function note(text) {
    var li = document.createElement('li');
    li.textContent = new Date().toLocaleTimeString() + '  ' + text;
    $('events').prepend(li);
  }

  if (overlay) {
    $('main-view').hidden = true;
    $('overlay-view').hidden = false;
  }

  if (!desktop) {
    $('mode').textContent = 'Running in a browser: the desktop features are not available.';
    return;
  }
  $('mode').textContent = 'Running in the TALVEN desktop program (' + desktop.platform + ').';
  desktop.version().then(function (v) { $('version').textContent = 'v' + v; });
  desktop.setTitleBarTheme(true);

  $('win-min').onclick = function () { desktop.windowControls.minimize(); };
  $('win-max').onclick = function () { desktop.windowControls.toggleMaximize(); };
  $('win-close').onclick = function () { desktop.windowControls.close(); };
  $('overlay-main').onclick = function () { desktop.showMain(); };
  $('overlay-hide').onclick = function () { desktop.hideOverlay(); };
  $('overlay-open').onclick = function () { desktop.openOverlay(); };
  $('updates').onclick = function () { desktop.checkForUpdates(); };

  var session = $('session');
  session.onchange = function () {
    desktop.setSessionActive(session.checked);
    note('session ' + (session.checked ? 'started' : 'ended'));
  };
  desktop.onAppClosing(function () {
    note('the program is closing: ending the session');
    session.checked = false;
    desktop.setSessionActive(false);
  });

  desktop.getDetectCalls().then(function (on) { $('detect').checked = on; }, function (e) { note('detect calls: ' + e); });
  $('detect').onchange = function () {
    desktop.setDetectCalls($('detect').checked).then(null, function (e) { note('detect calls: ' + e); });
  };
  desktop.getHiddenFromCapture().then(function (on) { $('hidden').checked = on; }, function (e) { note(String(e)); });
  $('hidden').onchange = function () {
    desktop.setHiddenFromCapture($('hidden').checked).then(function (on) { $('hidden').checked = on; },
      function (e) { note('hide from sharing: ' + e); });
  };
  desktop.onHiddenFromCapture(function (on) { $('hidden').checked = on; note('hidden from sharing: ' + on); });
  desktop.onOverlayVisible(function (on) { note('overlay visible: ' + on); });
  desktop.onSpeakersMuted(function (on) { note('speakers muted: ' + on); });

  // The language the person picked, where the real web application keeps it.
  var lang = $('lang');
  try { lang.value = JSON.parse(localStorage.getItem('tlv-lang')).state.lang; } catch (e) { lang.value = 'en'; }
  lang.onchange = function () {
    localStorage.setItem('tlv-lang', JSON.stringify({ state: { lang: lang.value }, version: 0 }));
  };

  function readScreen() {
    $('screen-status').textContent = 'Reading...';
    desktop.captureScreen().then(function (url) {
      $('preview').src = url;
      $('screen-status').textContent = 'Picture of ' + Math.round(url.length / 1024) + ' KiB.';
    }, function (e) { $('screen-status').textContent = String(e); });
  }
  $('read-screen').onclick = readScreen;
  desktop.onReadScreen(function () { note('read-screen shortcut'); readScreen(); });

  // Call audio as the web application takes it: getDisplayMedia, then the audio track read
  // sample by sample. The card shows a live level and counts what arrives; the same figures
  // are kept in window.standinAudio for whoever looks from outside (the end-to-end tests).
  var track = null;
  var stats = window.standinAudio = {
    running: false,
    samples: 0,       // every sample the track gave, silence filling included
    soundSamples: 0,  // samples of chunks that were not all zeros
    chunks: 0,
    peak: 0,          // of the last chunk, 0..1
    rms: 0,           // of the last chunk with sound, 0..1
    crossings: 0,     // zero crossings counted in chunks with sound
    firstSoundAt: 0,  // performance.now() of the first chunk with sound since the last reset
    firstSoundWall: 0,  // the same moment as Date.now(), to compare with other processes
    peakMax: 0,
    muted: false,
    error: '',
    reset: function () {
      stats.samples = stats.soundSamples = stats.chunks = stats.crossings = 0;
      stats.peak = stats.rms = stats.firstSoundAt = stats.firstSoundWall = stats.peakMax = 0;
    },
  };

  function samplesOf(data) {
    var n = data.numberOfFrames;
    var format = String(data.format);
    var out = new Float32Array(n);
    if (format.indexOf('s16') === 0) {
      var ints = new Int16Array(n * (format === 's16' ? data.numberOfChannels : 1));
      data.copyTo(ints, { planeIndex: 0 });
      var step = format === 's16' ? data.numberOfChannels : 1;
      for (var i = 0; i < n; i++) out[i] = ints[i * step] / 32768;
      return out;
    }
    var floats = new Float32Array(n * (format === 'f32' ? data.numberOfChannels : 1));
    data.copyTo(floats, { planeIndex: 0 });
    var stride = format === 'f32' ? data.numberOfChannels : 1;
    for (var j = 0; j < n; j++) out[j] = floats[j * stride];
    return out;
  }

  function take(samples) {
    var peak = 0, sum = 0, crossings = 0;
    for (var i = 0; i < samples.length; i++) {
      var v = samples[i];
      peak = Math.max(peak, Math.abs(v));
      sum += v * v;
      if (i > 0 && (samples[i - 1] < 0) !== (v < 0)) crossings++;
    }
    stats.chunks++;
    stats.samples += samples.length;
    stats.peak = peak;
    if (peak > 0) {
      if (!stats.firstSoundAt) {
        stats.firstSoundAt = performance.now();
        stats.firstSoundWall = Date.now();
      }
      stats.peakMax = Math.max(stats.peakMax, peak);
      stats.soundSamples += samples.length;
      stats.rms = Math.sqrt(sum / samples.length);
      stats.crossings += crossings;
    }
  }

  // The card is painted ten times a second while the track runs, not on every chunk: the track
  // brings a chunk every few milliseconds, and a repaint each time would cost more than the
  // audio itself. No timer runs without a track, so an idle page costs nothing.
  var shown = '';
  var painter = null;
  function paint() {
    var text = Math.floor(stats.soundSamples / 1600) + ' frames with sound, ' +
      (stats.samples / 16000).toFixed(1) + ' s received';
    var width = Math.round(Math.min(100, stats.peak * 100)) + '%';
    if (text + width === shown) return;
    shown = text + width;
    $('level').style.width = width;
    $('audio-frames').textContent = text;
  }
  function painting(on) {
    if (on && !painter) painter = setInterval(paint, 100);
    if (!on && painter) {
      clearInterval(painter);
      painter = null;
    }
  }

  // Every chunk of the track, through the engine's track processor.
  async function read(audioTrack) {
    var reader = new MediaStreamTrackProcessor({ track: audioTrack }).readable.getReader();
    for (;;) {
      var next = await reader.read();
      if (next.done) break;
      try {
        take(samplesOf(next.value));
      } finally {
        next.value.close();
      }
    }
  }

  $('audio-start').onclick = function () {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getDisplayMedia) return;
    stats.error = '';
    navigator.mediaDevices.getDisplayMedia({ audio: true, video: true }).then(function (stream) {
      track = stream.getAudioTracks()[0];
      stats.running = true;
      stats.muted = stream.talvenSpeakersMuted === true;
      stats.reset();
      painting(true);
      var mine = track;
      read(mine).catch(function (e) { stats.error = String(e); }).then(function () {
        if (track !== mine && track !== null) return;  // a newer track runs now
        stats.running = false;
        painting(false);
        $('level').style.width = '0';
      });
      $('audio-status').textContent = 'Receiving call audio' + (stats.muted ? ' (speakers muted).' : '.');
    }, function (e) {
      stats.error = e && e.name ? e.name + ': ' + e.message : String(e);
      $('audio-status').textContent = stats.error;
    });
  };
  $('audio-stop').onclick = function () {
    if (track) track.stop();
    track = null;
    stats.running = false;
    painting(false);
    $('audio-status').textContent = 'Stopped.';
  };
  desktop.onSpeakersMuted(function (on) { stats.muted = on; });
})();
