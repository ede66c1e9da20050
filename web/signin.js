// Sign-in page script, first stage: keeps the form inert so that submitting it never navigates the window.
// It runs once at the end of the body, in a scope of its own, and leaves no global names.
(function () {
  "use strict";
  var form = document.getElementById("form");
  if (form) {
    form.addEventListener("submit", function (event) {
      event.preventDefault();
    });
  }
})();
