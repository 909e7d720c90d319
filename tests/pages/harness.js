// A tiny assertion kit for the page tests: check(name, condition, detail), then finish().
(function () {
  var failures = [];
  var passed = 0;
  window.check = function (name, ok, detail) {
    if (ok) passed++;
    else failures.push(name + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
  };
  window.checkEqual = function (name, actual, expected) {
    var same = JSON.stringify(actual) === JSON.stringify(expected);
    window.check(name, same, { actual: actual, expected: expected });
  };
  // A page that reloads itself carries its results over to the next document of the tab.
  var carried = 'harness-carried';
  try {
    var saved = JSON.parse(window.sessionStorage.getItem(carried));
    if (saved) {
      failures = saved.failures;
      passed = saved.passed;
      window.sessionStorage.removeItem(carried);
    }
  } catch (e) {
    // No session storage (a file: page may have none): nothing was carried.
  }
  window.carryOver = function () {
    window.sessionStorage.setItem(carried, JSON.stringify({ failures: failures, passed: passed }));
  };
  window.finish = function () {
    if (passed === 0 && failures.length === 0) failures.push('no checks ran');
    window.__result = { failures: failures, passed: passed };
  };
  window.addEventListener('error', function (e) {
    failures.push('uncaught: ' + e.message);
  });
})();
