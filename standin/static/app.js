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

  var track = null;
  $('audio-start').onclick = function () {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getDisplayMedia) return;
    navigator.mediaDevices.getDisplayMedia({ audio: true, video: true }).then(function (stream) {
      track = stream.getAudioTracks()[0];
      var ctx = new AudioContext();
      var analyser = ctx.createAnalyser();
      ctx.createMediaStreamSource(new MediaStream([track])).connect(analyser);
      var data = new Float32Array(analyser.fftSize);
      (function meter() {
        if (!track || track.readyState === 'ended') { $('level').style.width = '0'; return; }
        analyser.getFloatTimeDomainData(data);
        var peak = 0;
        for (var i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i]));
        $('level').style.width = Math.min(100, peak * 100) + '%';
        requestAnimationFrame(meter);
      })();
      $('audio-status').textContent = 'Receiving call audio.';
    }, function (e) { $('audio-status').textContent = String(e && e.message || e); });
  };
  $('audio-stop').onclick = function () { if (track) track.stop(); track = null; };
})();
