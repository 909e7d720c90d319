// A recording page API for the bridge tests, installed before the bridge like the real one.
(function () {
  var fake = {
    invokes: [],        // [command, args]
    windowOps: [],      // 'startDragging', 'toggleMaximize', ...
    listens: [],        // event names, in order
    unlistens: 0,
    handlers: {},       // event -> [handler]
    results: { app_version: '0.4.6', capture_hidden_get: true },
    rejections: {},     // command -> error text
    listenDelayMs: 0,
    intervals: [],      // [callback, ms] captured from setInterval
    emit: function (event, payload) {
      (fake.handlers[event] || []).slice().forEach(function (h) { h({ event: event, payload: payload }); });
    },
  };
  window.__fake = fake;
  window.setInterval = function (callback, ms) {
    fake.intervals.push([callback, ms]);
    return fake.intervals.length;
  };
  function op(name) {
    return function () {
      fake.windowOps.push(name);
      return Promise.resolve();
    };
  }
  var current = { minimize: op('minimize'), toggleMaximize: op('toggleMaximize'), close: op('close'),
                  startDragging: op('startDragging') };
  window.__SHELL__ = {
    core: {
      invoke: function (command, args) {
        fake.invokes.push([command, args]);
        if (command in fake.rejections) return Promise.reject(fake.rejections[command]);
        return Promise.resolve(command in fake.results ? fake.results[command] : null);
      },
    },
    event: {
      listen: function (event, handler) {
        fake.listens.push(event);
        return new Promise(function (resolve) {
          setTimeout(function () {
            (fake.handlers[event] = fake.handlers[event] || []).push(handler);
            resolve(function () {
              fake.unlistens++;
              fake.handlers[event] = fake.handlers[event].filter(function (h) { return h !== handler; });
            });
          }, fake.listenDelayMs);
        });
      },
    },
    window: { getCurrentWindow: function () { return current; } },
  };
})();
