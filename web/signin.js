// Sign-in page script: passes the form's words to the program's commands and shows every failure. Checking
// passwords and handling tokens happen in the program; the page keeps no credential. It runs once at the end
// of the body, in a scope of its own, and leaves no global names.
(function () {
  "use strict";

  var bridge = window.PageBridge;
  function invoke(command, args) {
    return bridge.invoke(command, args);
  }

  function $(id) {
    return document.getElementById(id);
  }
  var form = $("form");
  var email = $("email");
  var password = $("password");
  var submit = $("submit");
  var google = $("google");
  var error = $("error");

  // The deployment's dashboard, filled in when the program is built.
  var dashboard = "@ZELO_DASHBOARD_ORIGIN@";

  function busy(on, label) {
    submit.disabled = on;
    google.disabled = on;
    submit.textContent = on ? label || "Signing you in\u2026" : "Sign in";
  }

  function fail(message) {
    error.textContent = message || "Something went wrong. Try again.";
    error.hidden = false;
    busy(false);
  }

  function clear() {
    error.hidden = true;
    error.textContent = "";
  }

  // Rejections of the program's commands carry the user message as a plain string.
  function text(reason) {
    return String(reason);
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    clear();
    // The web view's own validation runs first; these checks hold for whatever gets past it.
    if (email.value.trim() === "") {
      fail("Enter your email.");
      return;
    }
    // Spaces can be part of a password: only an empty one is refused here.
    if (password.value === "") {
      fail("Enter your password.");
      return;
    }
    busy(true);
    // Success needs nothing from the page: the program replaces it with the dashboard.
    invoke("sign_in_with_password", { email: email.value, password: password.value }).then(
      function () {},
      function (reason) {
        fail(text(reason));
      }
    );
  });

  google.addEventListener("click", function () {
    clear();
    busy(true, "Waiting for Google\u2026");
    // The outcome comes later: the dashboard, or a "zelo://sign-in-error" event.
    invoke("start_google_sign_in").then(
      function () {},
      function (reason) {
        fail(text(reason));
      }
    );
  });

  // Both the hidden flag and the inline display: the buttons' flex display would otherwise win.
  function withdraw_google() {
    google.hidden = true;
    google.style.display = "none";
    var divider = document.getElementsByClassName("or")[0];
    if (divider) {
      divider.hidden = true;
      divider.style.display = "none";
    }
    $("store-note").hidden = false;
  }

  invoke("google_available").then(
    function (available) {
      if (!available) {
        withdraw_google();
      }
    },
    function () {}
  );

  bridge.listen("zelo://sign-in-error", function (event) {
    fail(text(event.payload));
  });

  // The dashboard's own pages open in the browser; nothing on this page changes.
  function open_dashboard_page(path) {
    return function (event) {
      event.preventDefault();
      invoke("open_in_browser", { url: dashboard + path });
    };
  }
  $("forgot").addEventListener("click", open_dashboard_page("/login?mode=reset"));
  $("create").addEventListener("click", open_dashboard_page("/login?mode=signup"));
})();
