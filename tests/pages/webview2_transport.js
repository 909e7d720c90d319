// WebView2's `window.chrome.webview` in Qt WebEngine, for running the page scripts over the
// message transport they use on Windows. As in WebView2, postMessage takes any value that JSON
// can carry and delivers its JSON text to the host, which tells a string from anything else, and
// the host's messages arrive as 'message' events whose `data` is the value the host posted (a
// string from PostWebMessageAsString). Underneath, both directions ride one Qt WebChannel object,
// `webview2`, carrying those JSON texts; the page keeps no other way to the host.
(function () {
  'use strict';
  // On Windows there is no Qt: the page scripts must find WebView2's object and nothing else.
  // Qt's transport object itself stays (Qt finds it by its global name to deliver messages), but
  // without QWebChannel and with no `talvenShell` object on the channel it leads nowhere.
  var WebChannel = window.QWebChannel;
  window.QWebChannel = undefined;
  var events = new EventTarget();
  var host = null;
  var queued = [];

  function send(json) {
    if (host) host.postMessage(json);
    else queued.push(json);
  }

  var webview = Object.freeze({
    postMessage: function (message) {
      var json = JSON.stringify(message);
      // WebView2 refuses what JSON cannot carry.
      if (json === undefined) throw new TypeError('postMessage: the message is not serialisable');
      send(json);
    },
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });

  // Qt installs its transport shortly after the document's first scripts run.
  function connect(attempt) {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport || !WebChannel) {
      if (attempt < 200) setTimeout(function () { connect(attempt + 1); }, 5);
      return;
    }
    new WebChannel(transport, function (channel) {
      host = channel.objects.webview2;
      host.message.connect(function (json) {
        var data;
        try {
          data = JSON.parse(json);
        } catch (e) {
          return;  // the host posts JSON only; this cannot come from WebView2
        }
        events.dispatchEvent(new MessageEvent('message', { data: data }));
      });
      var first = queued;
      queued = [];
      first.forEach(send);
    });
  }
  connect(0);
})();
