// The call prompt: which call was noticed, and the person's answer.
(function () {
  'use strict';
  var NAMES = { zoom: 'Zoom', teams: 'Microsoft Teams', meet: 'Google Meet', webex: 'Webex' };
  var app = new URLSearchParams(location.search).get('app') || 'call';
  var name = Object.prototype.hasOwnProperty.call(NAMES, app) ? NAMES[app] : null;
  var title = document.getElementById('title');
  title.textContent = name ? window.talvenText('detectedIn', { app: name }) : window.talvenText('detected');

  function shell() { return window.__SHELL__; }
  function choose(choice) {
    return function () {
      var api = shell();
      if (api) api.core.invoke('prompt_choose', { choice: choice }).catch(function () {});
    };
  }
  document.getElementById('interview').addEventListener('click', choose('interview'));
  document.getElementById('meeting').addEventListener('click', choose('meeting'));
  document.getElementById('later').addEventListener('click', choose('later'));
  document.getElementById('dismiss').addEventListener('click', choose('later'));

  // The card has no frame: a press anywhere but on a button moves it.
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || e.target.closest('button')) return;
    var api = shell();
    if (api) api.window.getCurrentWindow().startDragging().catch(function () {});
  });
})();
