// Runs before the bridge: its repeating timers are recorded instead of scheduled, so that the
// test page runs each tick itself and sees their periods.
(function () {
  var intervals = [];  // [callback, ms]
  window.__intervals = intervals;
  var cleared = [];
  window.__clearedIntervals = cleared;
  window.setInterval = function (callback, ms) {
    intervals.push([callback, ms]);
    return intervals.length;
  };
  window.clearInterval = function (id) {
    cleared.push(id);
  };
})();
