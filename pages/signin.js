// The sign-in window: a pasted link goes to the program, which checks it; a refusal shows the
// error line. On success the program closes this window, so nothing else happens here.
(function () {
  'use strict';
  var form = document.getElementById('form');
  var field = document.getElementById('link');
  var error = document.getElementById('error');

  function refuse() { error.textContent = window.talvenText('signinBad'); }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    error.textContent = '';
    var api = window.__SHELL__;
    if (!api) { refuse(); return; }
    api.core.invoke('signin_link', { value: field.value }).then(function (ok) {
      if (!ok) refuse();
    }, refuse);
  });
  field.focus();
})();
