// The password vault's screens: sign-in cards, the open vault (list, entry,
// editor, generator) and the settings, drawn inside one element of a page
// by ZKVaultUI.mount. Everything cryptographic and every server call goes
// through ZKVault (vault.js, loaded first). Texts from the user or the
// server are only ever put on the page as plain text.
var ZKVaultUI = (function () {
  "use strict";

  var Z = ZKVault;

  // Settings of the deployment: the account sign-in page used when the page
  // passes none, and the service's web site named in the set-up hint and
  // the recovery file when no address of the page says otherwise.
  var DEFAULT_ACCOUNT_URL = "https://vrin.veldor.example/login";
  var DEFAULT_SITE = "vrin.veldor.example";
  // The sample address of the website field and its error.
  var SAMPLE_SITE = "example.com";

  var AUTOLOCK_CHOICES = [1, 5, 15, 30, 60, 240];
  var TOAST_FADE_MS = 2600;
  var TOAST_GONE_MS = 3200;

  // ---- building markup, as plain text only ----

  function h(tag, props, kids) {
    var e = document.createElement(tag);
    var p = props || {};
    Object.keys(p).forEach(function (k) {
      var v = p[k];
      if (v === undefined || v === null || v === false) return;
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else if (k.slice(0, 2) === "on") e.addEventListener(k.slice(2), v);
      else if (k === "value" || k === "checked" || k === "disabled" || k === "readOnly") e[k] = v;
      else e.setAttribute(k, v === true ? "" : String(v));
    });
    add(e, kids);
    return e;
  }

  function add(e, kids) {
    if (kids === undefined || kids === null || kids === false) return;
    if (!Array.isArray(kids)) kids = [kids];
    kids.forEach(function (k) {
      if (k === undefined || k === null || k === false) return;
      if (Array.isArray(k)) add(e, k);
      else e.appendChild(typeof k === "string" ? document.createTextNode(k) : k);
    });
  }

  var SVG = "http://www.w3.org/2000/svg";
  var ICONS = {
    key: "M7 14a5 5 0 1 1 4.9-6H22v4h-2v3h-3v-3h-5.1A5 5 0 0 1 7 14zm0-3a2 2 0 1 0 0-4 2 2 0 0 0 0 4z",
    gear: "M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zm8.6 4.6 2-1.6-2-3.4-2.4.9a7 7 0 0 0-1.7-1L16 5.5h-4l-.4 2.5a7 7 0 0 0-1.7 1l-2.4-1-2 3.5 2 1.6a7 7 0 0 0 0 2l-2 1.6 2 3.4 2.4-.9a7 7 0 0 0 1.7 1l.4 2.5h4l.4-2.5a7 7 0 0 0 1.7-1l2.4.9 2-3.4-2-1.6a7 7 0 0 0 0-2z",
    lock: "M7 10V7a5 5 0 0 1 10 0v3h1a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V11a1 1 0 0 1 1-1h1zm2 0h6V7a3 3 0 0 0-6 0v3z",
    dice: "M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zm3 3.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm8 0a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm-4 4a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm-4 4a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm8 0a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z",
    plus: "M11 5h2v6h6v2h-6v6h-2v-6H5v-2h6z",
    eye: "M12 5c5 0 9 4.5 10 7-1 2.5-5 7-10 7S3 14.5 2 12c1-2.5 5-7 10-7zm0 3a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm0 2a2 2 0 1 1 0 4 2 2 0 0 1 0-4z",
    search: "M10 3a7 7 0 0 1 5.6 11.2l5.1 5.1-1.4 1.4-5.1-5.1A7 7 0 1 1 10 3zm0 2a5 5 0 1 0 0 10 5 5 0 0 0 0-10z",
  };

  function icon(name) {
    var s = document.createElementNS(SVG, "svg");
    s.setAttribute("viewBox", "0 0 24 24");
    s.setAttribute("class", "zkq-icon");
    s.setAttribute("aria-hidden", "true");
    var p = document.createElementNS(SVG, "path");
    p.setAttribute("d", ICONS[name]);
    p.setAttribute("fill", "currentColor");
    s.appendChild(p);
    return s;
  }

  // ---- small helpers ----

  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }

  function withoutScheme(url) {
    return String(url || "").replace(/^https?:\/\//i, "");
  }

  function siteOf(accountURL) {
    try {
      return new URL(accountURL).host || DEFAULT_SITE;
    } catch (e) {
      return DEFAULT_SITE;
    }
  }

  function autolockLabel(min) {
    if (min < 60) return plural(min, "minute", "minutes");
    return plural(min / 60, "hour", "hours");
  }

  function age(text) {
    var t = Date.parse(text || "");
    if (!t || text.indexOf("0001-01-01") === 0) return "";
    var days = (Date.now() - t) / 86400000;
    if (days < 1) return "today";
    if (days < 2) return "yesterday";
    if (days < 31) return Math.floor(days) + " days ago";
    return new Date(t).toLocaleDateString();
  }

  function showCode(code) {
    return code.length === 6 ? code.slice(0, 3) + " " + code.slice(3) : code;
  }

  function defaultStore() {
    return {
      get: function (k) {
        try {
          return globalThis.localStorage.getItem("zkq." + k);
        } catch (e) {
          return null;
        }
      },
      set: function (k, v) {
        try {
          if (v === null || v === undefined) globalThis.localStorage.removeItem("zkq." + k);
          else globalThis.localStorage.setItem("zkq." + k, v);
        } catch (e) {
          // Storage refused (private mode, storage off): nothing is remembered.
        }
      },
    };
  }

  function defaultCopy(text) {
    return navigator.clipboard.writeText(text).then(function () { return false; });
  }

  function defaultOpen(url) {
    window.open(url, "_blank", "noopener");
  }

  function defaultDownload(name, text) {
    var url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
    var a = h("a", { href: url, download: name });
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  }

  // ---- mounting ----

  function mount(el, options) {
    var o = Object.assign({
      api: "", client: "web", email: "", fixedEmail: false, accountURL: DEFAULT_ACCOUNT_URL, webURL: "",
      copy: defaultCopy, open: defaultOpen, download: defaultDownload, store: defaultStore(),
    }, options || {});
    var store = o.store;
    var api = new Z.Client(o.api, o.client);
    var site = siteOf(o.accountURL);
    var genOpts = null;
    try {
      genOpts = JSON.parse(store.get("gen") || "null");
    } catch (e) {
      genOpts = null;
    }

    var st = {
      screen: "", vault: null, msg: "", err: "", busy: "", code: "", codeNote: "", errAt: "",
      fresh: false, focus: "", sel: null, q: "", edit: null, confirmDelete: false, menu: false,
      gen: null, imp: null, showPw: false, narrowDetail: false,
    };
    var email = o.email || store.get("email") || "";
    var fixed = function () { return !!(o.fixedEmail && email); };
    var lastUse = Date.now();
    var lastForm = "";
    var codeLine = null; // the one-time code line on display: {settings, code, left, broken}
    var destroyed = false;

    el.classList.add("zkq");
    var frame = h("div", { class: "zkq-frame" });
    var toasts = h("div", { class: "zkq-toasts", "aria-live": "polite" });
    el.appendChild(frame);
    el.appendChild(toasts);

    var noteUse = function () { lastUse = Date.now(); };
    ["pointerdown", "keydown", "wheel"].forEach(function (ev) {
      document.addEventListener(ev, noteUse, true);
    });

    function autolockMinutes() {
      var n = parseInt(store.get("autolock") || "", 10);
      return n > 0 ? n : 15;
    }

    var lockTimer = setInterval(function () {
      var min = autolockMinutes();
      if (st.vault && Date.now() - lastUse > min * 60000) {
        lockNow("Locked after " + plural(min, "minute", "minutes") + " without use.");
      }
    }, 10000);
    var codeTimer = setInterval(refreshCode, 1000);

    // ---- common steps ----

    function hasKey() {
      return email ? "has:" + email.toLowerCase() : "";
    }

    function go(screen, fields) {
      st.err = "";
      st.busy = "";
      st.confirmDelete = false;
      st.menu = false;
      st.msg = "";
      st.screen = screen;
      Object.assign(st, fields || {});
      render();
    }

    function run(text, fn, errAt) {
      if (st.busy) return;
      var vault = st.vault;
      st.busy = text;
      st.err = "";
      st.errAt = errAt || "";
      render();
      setTimeout(function () {
        Promise.resolve().then(fn).then(function () {
          if (st.busy) {
            st.busy = "";
            render();
          }
        }, function (e) {
          if (destroyed) return;
          st.busy = "";
          if (vault && vault !== st.vault) {
            // The vault was locked while this ran: its failure is moot.
            render();
            return;
          }
          if (e && e.status === 401 && st.vault && st.screen !== "settings") {
            lockNow("Your vault was locked because its session ended. Unlock it again.");
            return;
          }
          st.err = (e && e.message) || String(e);
          st.errAt = errAt || "";
          render();
        });
      }, 30);
    }

    function toast(text) {
      var t = h("div", { class: "zkq-toast", text: text });
      toasts.appendChild(t);
      setTimeout(function () { t.classList.add("zkq-fade"); }, TOAST_FADE_MS);
      setTimeout(function () { t.remove(); }, TOAST_GONE_MS);
    }

    function copy(text, what) {
      if (!text) return;
      Promise.resolve().then(function () { return o.copy(text); }).then(function (clears) {
        toast(what + " copied." + (clears === true ? " It is cleared from the clipboard in 30 seconds." : ""));
      }, function () {
        toast("Could not copy. Select it and press Ctrl+C.");
      });
    }

    function forgetOpen() {
      st.vault = null;
      st.sel = null;
      st.edit = null;
      st.gen = null;
      st.imp = null;
      st.q = "";
      st.showPw = false;
      st.narrowDetail = false;
      codeLine = null;
    }

    function lockNow(note) {
      if (st.vault) st.vault.lock();
      forgetOpen();
      go("unlock", { msg: note });
    }

    // A vault a flow brings back after the screens were destroyed is locked
    // at once.
    function arrived(vault) {
      if (destroyed) vault.lock();
      return !destroyed;
    }

    function openVault(vault) {
      if (!arrived(vault)) return;
      st.vault = vault;
      st.sel = null;
      st.q = "";
      st.edit = null;
      noteUse();
      if (vault.email) email = vault.email;
      if (!fixed()) store.set("email", email);
      store.set(hasKey(), "1");
      go("list", { code: "", codeNote: "" });
    }

    // A form's own check failed: show why, keep what was typed.
    function refuse(msg, errAt) {
      st.err = msg;
      st.errAt = errAt || "";
      render();
    }

    function readEmail(form) {
      if (fixed()) return;
      var f = form.querySelector("[name=email]");
      email = f ? f.value.trim() : email;
      store.set("email", email);
    }

    function val(form, name) {
      var f = form.querySelector("[name=" + name + "]");
      return f ? f.value : "";
    }

    // The rule for a new master password; the first failure wins.
    function masterRule(pw, again, account) {
      if (pw.length < 12) return "The master password needs at least 12 characters.";
      if (Z.strength(pw).score < 2) return "That master password is too easy to guess. Try a short sentence of four or five words.";
      if (pw !== again) return "The two master passwords are not the same.";
      if (account !== undefined && pw === account) {
        return "Use a master password that is different from your VELDOR Vrin account password.";
      }
      return "";
    }

    // ---- form pieces ----

    function errorBox(show) {
      return show && st.err ? h("div", { class: "zkq-error", role: "alert", text: st.err }) : null;
    }

    function meter(input) {
      var bars = [0, 1, 2, 3].map(function () { return h("span", { class: "zkq-seg" }); });
      var label = h("span", { class: "zkq-meter-label" });
      var m = h("div", { class: "zkq-meter", "data-score": "" }, [h("span", { class: "zkq-bars" }, bars), label]);
      var update = function () {
        var pw = input.value;
        if (!pw) {
          m.setAttribute("data-score", "");
          label.textContent = "";
          bars.forEach(function (b) { b.classList.remove("zkq-on"); });
          return;
        }
        var s = Z.strength(pw);
        m.setAttribute("data-score", String(s.score));
        label.textContent = s.label;
        bars.forEach(function (b, i) { b.classList.toggle("zkq-on", i < Math.max(1, s.score)); });
      };
      input.addEventListener("input", update);
      m.update = update;
      return m;
    }

    function eye(input, onToggle) {
      var b = h("button", { type: "button", class: "zkq-eye", title: "Show", "aria-label": "Show" }, icon("eye"));
      b.addEventListener("click", function () {
        var show = input.type === "password";
        input.type = show ? "text" : "password";
        b.title = show ? "Hide" : "Show";
        b.setAttribute("aria-label", b.title);
        b.classList.toggle("zkq-on", show);
        if (onToggle) onToggle(show);
      });
      return b;
    }

    function field(label, input, extra) {
      var id = "zkq-f-" + Math.random().toString(36).slice(2);
      input.id = id;
      return h("div", { class: "zkq-field" }, [h("label", { for: id, text: label }), extra && extra.wrap ? extra.wrap : input,
        extra && extra.after, extra && extra.hint ? h("div", { class: "zkq-hint", text: extra.hint }) : null]);
    }

    function textInput(name, props) {
      return h("input", Object.assign({ type: "text", name: name, spellcheck: "false" }, props || {}));
    }

    function passwordField(label, name, autocomplete, extra) {
      var input = h("input", { type: "password", name: name, autocomplete: autocomplete, spellcheck: "false" });
      var wrap = h("div", { class: "zkq-pw" }, [input, eye(input)]);
      var e = Object.assign({ wrap: wrap }, extra || {});
      if (e.meter) e.after = meter(input);
      return field(label, input, e);
    }

    function emailField() {
      if (fixed()) return h("div", { class: "zkq-account" }, ["Account ", h("strong", { text: email })]);
      return field("Email", textInput("email", { type: "email", autocomplete: "username", value: email }));
    }

    function submit(label) {
      return h("button", { type: "submit", class: "zkq-primary", disabled: !!st.busy, text: st.busy || label });
    }

    function link(text, fn) {
      return h("button", { type: "button", class: "zkq-link", text: text, onclick: fn });
    }

    function form(onSubmit, kids) {
      var f = h("form", { class: "zkq-form", novalidate: true }, kids);
      f.addEventListener("submit", function (ev) {
        ev.preventDefault();
        if (!st.busy) onSubmit(f);
      });
      return f;
    }

    function card(title, intro, body, links) {
      return h("div", { class: "zkq-center" }, h("div", { class: "zkq-card" }, [
        h("div", { class: "zkq-brand" }, [icon("key"), h("span", { text: "Vrin Password Manager" })]),
        h("h2", { class: "zkq-title", text: title }),
        intro ? h("p", { class: "zkq-intro", text: intro }) : null,
        st.msg ? h("div", { class: "zkq-note", text: st.msg }) : null,
        body,
        errorBox(true),
        links && links.length ? h("div", { class: "zkq-links" }, links) : null,
      ]));
    }

    // ---- sign-in screens ----

    function welcome() {
      return card("Your passwords, encrypted",
        "Keep your logins in one vault that only you can open. Everything is encrypted on this device before it is saved, so VELDOR cannot see your passwords.",
        h("div", { class: "zkq-buttons zkq-stack" }, [
          h("button", { type: "button", class: "zkq-primary", text: "Set up my vault", onclick: function () { go("setup"); } }),
          h("button", { type: "button", class: "zkq-button", text: "I already have a vault", onclick: function () { go("unlock"); } }),
        ]));
    }

    function unlockScreen() {
      var f = form(function (f) {
        readEmail(f);
        var pw = val(f, "master");
        if (!email || !pw) {
          return refuse("Enter your email and master password.");
        }
        run("Unlocking\u2026", function () {
          return Z.unlock(api, email, pw).then(function (vault) {
            var m = f.querySelector("[name=master]");
            if (m) m.value = "";
            st.fresh = true;
            openVault(vault);
          });
        });
      }, [emailField(), passwordField("Master password", "master", "current-password"), submit("Unlock")]);
      return card("Unlock your vault", "", f, [
        link("Forgot your master password?", function () { go("recover"); }),
        link("Set up a new vault", function () { go("setup"); }),
      ]);
    }

    function setupScreen() {
      var f = form(function (f) {
        readEmail(f);
        var account = val(f, "account");
        var pw = val(f, "master");
        if (!email || !account) {
          return refuse("Enter your email and your VELDOR Vrin account password.");
        }
        var bad = masterRule(pw, val(f, "again"), account);
        if (bad) {
          return refuse(bad);
        }
        run("Creating your keys\u2026", function () {
          return Z.setup(api, email, account, pw).then(function (got) {
            if (!arrived(got.vault)) return;
            store.set(hasKey(), "1");
            st.vault = got.vault;
            st.fresh = true;
            go("code", { code: got.recoveryCode, codeNote: "" });
          }, function (e) {
            if (e && e.status === 409) {
              store.set(hasKey(), "1");
              go("unlock", { msg: e.message });
              return;
            }
            throw e;
          });
        });
      }, [
        emailField(),
        passwordField("VELDOR Vrin account password", "account", "current-password",
          { hint: "The password you sign in to " + site + " with, to prove this is your account." }),
        passwordField("New master password", "master", "new-password",
          { meter: true, hint: "At least 12 characters, used nowhere else. A short sentence is easy to remember and hard to guess." }),
        passwordField("Type the master password again", "again", "new-password"),
        submit("Create my vault"),
      ]);
      var links = [link("I already have a vault", function () { go("unlock"); })];
      if (o.accountURL) {
        links.push(link("No VELDOR Vrin account yet?", function () {
          o.open(String(o.accountURL).replace(/\/login$/, "/signup"));
        }));
      }
      return card("Set up your vault",
        "Your vault is locked with a master password that only you know. VELDOR never sees it and cannot open your vault.", f, links);
    }

    function codeScreen() {
      var code = st.code || "";
      var groups = code.split("-");
      var box = h("input", { type: "checkbox", name: "saved" });
      var done = h("button", {
        type: "button", class: "zkq-primary", disabled: true, text: st.vault ? "Open my vault" : "Continue",
        onclick: function () {
          st.code = "";
          st.codeNote = "";
          if (st.vault) openVault(st.vault);
          else go("unlock");
        },
      });
      box.addEventListener("change", function () { done.disabled = !box.checked; });
      var body = h("div", { class: "zkq-form" }, [
        st.codeNote ? h("div", { class: "zkq-note", text: st.codeNote }) : null,
        h("div", { class: "zkq-code" }, [
          h("span", { text: groups.slice(0, 3).join("-") }), h("br"), h("span", { text: groups.slice(3).join("-") }),
        ]),
        h("div", { class: "zkq-buttons" }, [
          h("button", { type: "button", class: "zkq-button", text: "Copy", onclick: function () { copy(code, "Recovery code"); } }),
          h("button", { type: "button", class: "zkq-button", text: "Save as a file", onclick: saveCodeFile }),
        ]),
        h("label", { class: "zkq-check" }, [box, " I have saved my recovery code somewhere safe"]),
        done,
      ]);
      return card("Save your recovery code",
        "If you forget your master password, this code and your account password let you set a new one. Without it, a forgotten master password means nobody can open your vault, not even VELDOR. Write it down or save it somewhere safe, away from this PC.",
        body);
    }

    function saveCodeFile() {
      var web = withoutScheme(o.webURL) || site + "/vault";
      var text = "VELDOR Vrin recovery code for " + email + "\r\n\r\n" + st.code + "\r\n\r\n" +
        "With this code and your account password you can set a new master password at " + web +
        " if you forget yours. Keep it somewhere safe and private.\r\n";
      o.download("VELDOR Vrin recovery code.txt", text);
    }

    function recoverScreen() {
      var f = form(function (f) {
        readEmail(f);
        var code = val(f, "code");
        var account = val(f, "account");
        var pw = val(f, "master");
        if (!email || !code.trim() || !account) {
          return refuse("Enter your email, recovery code and account password.");
        }
        var bad = masterRule(pw, val(f, "again"), account);
        if (bad) {
          return refuse(bad);
        }
        run("Setting your new master password\u2026", function () {
          return Z.recover(api, email, code, account, pw).then(function (got) {
            if (!arrived(got.vault)) return;
            store.set(hasKey(), "1");
            st.vault = got.vault;
            st.fresh = true;
            go("code", {
              code: got.recoveryCode,
              codeNote: "Your master password is changed and your old recovery code no longer works. Here is your new one.",
            });
          });
        });
      }, [
        emailField(),
        field("Recovery code", textInput("code", { class: "zkq-mono zkq-caps", placeholder: "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX", autocomplete: "off", autocapitalize: "characters" })),
        passwordField("VELDOR Vrin account password", "account", "current-password"),
        passwordField("New master password", "master", "new-password", { meter: true }),
        passwordField("Type it again", "again", "new-password"),
        submit("Set new master password"),
      ]);
      return card("Forgot your master password?",
        "Use the recovery code you saved when you set up your vault, with your VELDOR Vrin account password.", f, [
          link("Back to unlock", function () { go("unlock"); }),
          link("I do not have my recovery code", function () { go("startover"); }),
        ]);
    }

    function startOverScreen() {
      var f = form(function (f) {
        readEmail(f);
        var account = val(f, "account");
        if (val(f, "confirm").trim() !== "DELETE") {
          return refuse("Type DELETE in capitals to confirm.");
        }
        run("Deleting\u2026", function () {
          return Z.startOver(api, email, account).then(function () {
            store.set(hasKey(), null);
            st.fresh = true;
            go("setup", { msg: "Your old vault and its entries were deleted. Set up a new one." });
          });
        });
      }, [
        emailField(),
        passwordField("VELDOR Vrin account password", "account", "current-password"),
        field("Type DELETE to confirm", textInput("confirm", { placeholder: "DELETE", autocomplete: "off" })),
        h("button", { type: "submit", class: "zkq-primary zkq-danger", disabled: !!st.busy, text: st.busy || "Delete my vault" }),
      ]);
      return card("Start again with an empty vault",
        "Without your master password or your recovery code nobody can open your vault, not even VELDOR. You can delete it and set up a new, empty one. Every entry in it is lost for good.",
        f, [link("Back", function () { go("recover"); })]);
    }

    // ---- the settings ----

    function section(key, title, intro, kids) {
      return h("section", { class: "zkq-section", "data-section": key }, [
        h("h3", { text: title }), intro ? h("p", { class: "zkq-intro", text: intro }) : null, kids,
        errorBox(st.errAt === key),
      ]);
    }

    function sectionSubmit(key, label) {
      var mine = st.busy && st.errAt === key;
      return h("button", { type: "submit", class: "zkq-primary", disabled: !!st.busy, text: mine ? st.busy : label });
    }

    function settingsScreen() {
      var bar = h("div", { class: "zkq-bar" }, [
        h("button", { type: "button", class: "zkq-button", text: "Back to vault", onclick: function () {
          st.imp = null;
          st.errAt = "";
          go("list");
        } }),
        h("span", { class: "zkq-spacer" }),
        h("button", { type: "button", class: "zkq-button", title: "Lock the vault", onclick: function () { lockNow("Your vault is locked."); } },
          [icon("lock"), h("span", { class: "zkq-word", text: "Lock" })]),
      ]);

      var current = autolockMinutes();
      var select = h("select", { name: "autolock" }, AUTOLOCK_CHOICES.map(function (m) {
        return h("option", { value: String(m), text: autolockLabel(m), selected: m === current });
      }));
      select.value = String(AUTOLOCK_CHOICES.indexOf(current) >= 0 ? current : 15);
      select.addEventListener("change", function () {
        store.set("autolock", select.value);
        toast("Saved.");
      });

      var file = h("input", { type: "file", accept: ".csv,text/csv", name: "csv" });
      file.addEventListener("change", function () {
        var chosen = file.files && file.files[0];
        if (!chosen) return;
        chosen.text().then(function (text) {
          var got = Z.importCSV(text);
          st.imp = got;
          st.err = "";
          st.errAt = "";
          render();
        }).catch(function (e) {
          st.imp = null;
          st.err = e.message;
          st.errAt = "imp";
          render();
        });
      });
      var imp = st.imp;
      var impKids = [file];
      if (imp) {
        var n = imp.entries.length;
        impKids.push(h("p", { class: "zkq-summary", text: "Found " + plural(n, "entry", "entries") + " in a " + imp.format + " export" +
          (imp.skipped ? " (" + plural(imp.skipped, "empty row", "empty rows") + " skipped)" : "") + "." }));
        if (n) {
          impKids.push(form(function () {
            run("Encrypting and importing\u2026", function () {
              return st.vault.importEntries(imp.entries).then(function () {
                toast("Imported " + plural(n, "entry", "entries") + ". Now delete the CSV file: it is not encrypted.");
                st.imp = null;
                go("list");
              });
            }, "imp");
          }, [sectionSubmit("imp", "Import " + plural(n, "entry", "entries"))]));
        }
      }

      var exportForm = form(function (f) {
        var pw = val(f, "expw");
        run("Checking\u2026", function () {
          return st.vault.checkMaster(pw).then(function () {
            var d = new Date().toISOString().slice(0, 10);
            o.download("VELDOR Vrin passwords " + d + ".csv", Z.exportCSV(st.vault.items));
            st.fresh = true;
          });
        }, "ex");
      }, [passwordField("Master password", "expw", "current-password"), sectionSubmit("ex", "Export to a CSV file")]);

      var changeForm = form(function (f) {
        var cur = val(f, "cur");
        var pw = val(f, "newpw");
        var bad = masterRule(pw, val(f, "again"));
        if (!cur) bad = "Enter your current master password.";
        if (bad) {
          return refuse(bad, "pw");
        }
        run("Changing\u2026", function () {
          return st.vault.changeMaster(cur, pw).then(function () {
            toast("Master password changed. Other devices need the new one.");
            st.fresh = true;
          });
        }, "pw");
      }, [
        passwordField("Current master password", "cur", "current-password"),
        passwordField("New master password", "newpw", "new-password", { meter: true }),
        passwordField("Type it again", "again", "new-password"),
        sectionSubmit("pw", "Change master password"),
      ]);

      var codeForm = form(function (f) {
        var pw = val(f, "rcpw");
        run("Making a new code\u2026", function () {
          return st.vault.newRecoveryCode(pw).then(function (code) {
            st.fresh = true;
            go("code", { code: code, codeNote: "Your old recovery code no longer works." });
          });
        }, "rc");
      }, [passwordField("Master password", "rcpw", "current-password"), sectionSubmit("rc", "Make a new recovery code")]);

      var body = h("div", { class: "zkq-settings" }, [
        section("lock", "Auto-lock", "Lock the vault after this long without use. You then need the master password again.", select),
        section("imp", "Import passwords",
          "Export a CSV file from your old password manager or browser, then choose it here. LastPass: Account options \u2192 Advanced \u2192 Export. Chrome or Edge: Settings \u2192 Passwords \u2192 Export. Firefox: about:logins \u2192 \u22ef \u2192 Export. Bitwarden and 1Password work too. Delete the CSV file afterwards: it is not encrypted.",
          impKids),
        section("ex", "Export passwords",
          "Saves every entry to a CSV file that other password managers can import. The file is not encrypted: anyone who opens it can read your passwords.",
          exportForm),
        section("pw", "Change master password", "Your entries stay as they are. Other devices are locked and need the new master password.", changeForm),
        section("rc", "Recovery code", "Lost your recovery code, or think someone saw it? Make a new one; the old one stops working.", codeForm),
        o.webURL ? section("web", "On other devices", "", [
          h("p", { class: "zkq-intro", text: "Your vault also opens in any browser at " + withoutScheme(o.webURL) + "." }),
          link("Open it", function () { o.open(o.webURL); }),
        ]) : null,
        h("p", { class: "zkq-closing", text: "Entries are encrypted on this device with AES-256 before they are saved. VELDOR stores only the encrypted vault and cannot see your master password or your entries." }),
      ]);
      return h("div", { class: "zkq-page" }, [bar, h("div", { class: "zkq-scroll" }, body)]);
    }

    // ---- the open vault ----

    function avatar(item) {
      if (item.kind === "note") return h("span", { class: "zkq-avatar zkq-avatar-note", text: "\u270e" });
      var name = String((item.entry && item.entry.name) || "").trim();
      return h("span", { class: "zkq-avatar", text: name ? Array.from(name)[0].toUpperCase() : "?" });
    }

    function visibleItems() {
      var q = st.q.trim().toLowerCase();
      var items = st.vault.items.filter(function (it) {
        if (!q) return true;
        var e = it.entry || {};
        var hay = [e.name, e.username, Z.host(e.url), e.folder, it.kind === "note" ? "note" : ""].join(" ").toLowerCase();
        return hay.indexOf(q) >= 0;
      });
      var collator = new Intl.Collator(undefined, { sensitivity: "base" });
      return items.sort(function (a, b) {
        var fa = a.entry && a.entry.fav ? 0 : 1;
        var fb = b.entry && b.entry.fav ? 0 : 1;
        if (fa !== fb) return fa - fb;
        return collator.compare((a.entry && a.entry.name) || "", (b.entry && b.entry.name) || "");
      });
    }

    function subtitle(item) {
      var e = item.entry || {};
      if (item.kind === "note") return "Secure note";
      return e.username || Z.host(e.url) || "";
    }

    function listPart() {
      var items = visibleItems();
      if (!items.length) {
        var q = st.q.trim();
        return h("div", { class: "zkq-empty", text: q ? "Nothing matches \u201c" + q + "\u201d." : "Your vault is empty." });
      }
      return h("ul", { class: "zkq-list" }, items.map(function (it) {
        var e = it.entry || {};
        var selected = it.id === st.sel && !st.edit;
        return h("li", {}, h("button", {
          type: "button", class: "zkq-row" + (selected ? " zkq-active" : ""), "data-id": String(it.id),
          onclick: function () {
            st.sel = it.id;
            st.edit = null;
            st.showPw = false;
            st.confirmDelete = false;
            st.narrowDetail = true;
            st.err = "";
            render();
          },
        }, [
          avatar(it),
          h("span", { class: "zkq-row-text" }, [
            h("span", { class: "zkq-row-name", text: e.name || "(no name)" }),
            h("span", { class: "zkq-row-sub", text: subtitle(it) }),
          ]),
          e.fav ? h("span", { class: "zkq-star", title: "Favourite", text: "\u2605" }) : null,
        ]));
      }));
    }

    var listHolder = null;

    function redrawList() {
      if (!listHolder) return render();
      listHolder.textContent = "";
      listHolder.appendChild(listPart());
    }

    function newEntry(kind) {
      st.menu = false;
      st.edit = { kind: kind, id: 0, entry: {} };
      st.err = "";
      st.narrowDetail = true;
      render();
    }

    function topBar() {
      var search = h("input", { type: "search", name: "q", class: "zkq-search", placeholder: "Search vault", value: st.q, autocomplete: "off", "aria-label": "Search vault" });
      search.addEventListener("input", function () {
        st.q = search.value;
        redrawList();
      });
      var menu = st.menu ? h("div", { class: "zkq-menu", role: "menu" }, [
        h("button", { type: "button", role: "menuitem", text: "Login", onclick: function () { newEntry("login"); } }),
        h("button", { type: "button", role: "menuitem", text: "Secure note", onclick: function () { newEntry("note"); } }),
      ]) : null;
      return h("div", { class: "zkq-bar zkq-topbar" }, [
        h("div", { class: "zkq-search-wrap" }, [icon("search"), search]),
        h("div", { class: "zkq-menu-wrap" }, [
          h("button", { type: "button", class: "zkq-button zkq-new", "aria-expanded": st.menu ? "true" : "false", onclick: function () {
            st.menu = !st.menu;
            render();
          } }, [icon("plus"), h("span", { class: "zkq-word", text: "New" })]),
          menu,
        ]),
        h("button", { type: "button", class: "zkq-button", title: "Password generator", onclick: function () {
          st.gen = { use: null };
          render();
        } }, [icon("dice"), h("span", { class: "zkq-word", text: "Generator" })]),
        h("button", { type: "button", class: "zkq-button", title: "Settings", onclick: function () {
          st.edit = null;
          go("settings");
        } }, [icon("gear"), h("span", { class: "zkq-word", text: "Settings" })]),
        h("button", { type: "button", class: "zkq-button", title: "Lock the vault", onclick: function () { lockNow("Your vault is locked."); } },
          [icon("lock"), h("span", { class: "zkq-word", text: "Lock" })]),
      ]);
    }

    function backToList() {
      return h("button", { type: "button", class: "zkq-button zkq-back", text: "All entries", onclick: function () {
        st.narrowDetail = false;
        st.edit = null;
        st.err = "";
        render();
      } });
    }

    function line(label, value, buttons, cls) {
      return h("div", { class: "zkq-line" }, [
        h("div", { class: "zkq-line-label", text: label }),
        h("div", { class: "zkq-line-row" }, [h("div", { class: "zkq-line-value " + (cls || "") }, value), h("div", { class: "zkq-line-buttons" }, buttons)]),
      ]);
    }

    function smallButton(text, fn) {
      return h("button", { type: "button", class: "zkq-small", text: text, onclick: fn });
    }

    function chip(pw) {
      var s = Z.strength(pw);
      return h("span", { class: "zkq-chip", "data-score": String(s.score), text: s.label });
    }

    function detail(item) {
      var e = item.entry || {};
      if (item.broken) {
        return h("div", { class: "zkq-detail" }, [
          backToList(),
          h("div", { class: "zkq-head" }, [avatar(item), h("div", {}, h("h2", { class: "zkq-name", text: e.name }))]),
          h("p", { class: "zkq-intro", text: "This entry could not be decrypted. It may have been saved by a newer version of VELDOR Vrin." }),
        ]);
      }
      var when = age(item.updated);
      var sub = item.kind === "note" ? "Secure note" : Z.host(e.url) || "Login";
      var lines = [];
      codeLine = null;
      if (item.kind !== "note") {
        if (e.username) {
          lines.push(line("Username", e.username, [smallButton("Copy username", function () { copy(e.username, "Username"); })], "zkq-mono"));
        }
        if (e.password) {
          lines.push(line("Password", [h("span", { class: "zkq-mono", text: st.showPw ? e.password : "\u2022".repeat(12) }), chip(e.password)], [
            smallButton(st.showPw ? "Hide password" : "Show password", function () {
              st.showPw = !st.showPw;
              render();
            }),
            smallButton("Copy password", function () { copy(e.password, "Password"); }),
          ]));
        }
        if (e.totp) {
          var codeText = h("span", { class: "zkq-mono zkq-otp", text: "\u00b7\u00b7\u00b7 \u00b7\u00b7\u00b7" });
          var left = h("span", { class: "zkq-left" });
          var settings = null;
          try {
            settings = Z.parseTOTP(e.totp);
          } catch (err) {
            settings = null;
          }
          codeLine = { settings: settings, text: codeText, left: left, code: "", id: item.id };
          lines.push(line("One-time code", settings ? [codeText, left] : h("span", { class: "zkq-muted", text: "The authenticator key is not valid" }),
            settings ? [smallButton("Copy one-time code", function () { copy(codeLine && codeLine.code, "One-time code"); })] : []));
        }
        if (Z.safeURL(e.url)) {
          lines.push(line("Website", e.url, [smallButton("Open website", function () { o.open(Z.safeURL(e.url)); })]));
        }
      }
      if (e.notes) {
        lines.push(line("Notes", h("div", { class: "zkq-notes", text: e.notes }),
          item.kind === "note" ? [smallButton("Copy note", function () { copy(e.notes, "Note"); })] : []));
      }
      if (e.folder) lines.push(line("Folder", e.folder, []));

      var actions = st.confirmDelete ? h("div", { class: "zkq-actions zkq-confirm" }, [
        h("span", { text: "Delete this entry for good?" }),
        h("button", { type: "button", class: "zkq-primary zkq-danger", disabled: !!st.busy, text: st.busy || "Delete", onclick: function () {
          var vault = st.vault;
          run("Deleting\u2026", function () {
            return vault.remove(item.id).then(function () {
              st.sel = null;
              st.narrowDetail = false;
              st.confirmDelete = false;
              toast("Entry deleted.");
            });
          });
        } }),
        h("button", { type: "button", class: "zkq-button", text: "Cancel", onclick: function () {
          st.confirmDelete = false;
          render();
        } }),
      ]) : h("div", { class: "zkq-actions" }, [
        h("button", { type: "button", class: "zkq-button", text: "Edit", onclick: function () {
          st.edit = { kind: item.kind, id: item.id, entry: Object.assign({}, e) };
          st.err = "";
          render();
        } }),
        h("button", { type: "button", class: "zkq-button", text: "Delete", onclick: function () {
          st.confirmDelete = true;
          render();
        } }),
      ]);

      var out = h("div", { class: "zkq-detail" }, [
        backToList(),
        h("div", { class: "zkq-head" }, [avatar(item), h("div", {}, [
          h("h2", { class: "zkq-name", text: e.name || "(no name)" }),
          h("div", { class: "zkq-sub", text: sub + (when ? " \u00b7 changed " + when : "") }),
        ])]),
        lines.length ? h("div", { class: "zkq-lines" }, lines) : h("p", { class: "zkq-muted", text: "This entry is empty." }),
        actions,
      ]);
      refreshCode();
      return out;
    }

    function refreshCode() {
      var c = codeLine;
      if (!c || !c.settings || !st.vault) return;
      Z.totp(c.settings).then(function (r) {
        if (codeLine !== c) return;
        c.code = r.code;
        c.text.textContent = showCode(r.code);
        c.left.textContent = r.left + "s";
        c.left.classList.toggle("zkq-urgent", r.left <= 5);
      }, function () {});
    }

    function editor() {
      var ed = st.edit;
      var e = ed.entry;
      var login = ed.kind !== "note";
      var bind = function (input, key) {
        input.value = e[key] || "";
        input.addEventListener("input", function () { e[key] = input.value; });
        return input;
      };
      var fields = [field("Name", bind(textInput("name", { autocomplete: "off" }), "name"))];
      var pwInput = null;
      if (login) {
        pwInput = bind(h("input", { type: st.edit.showPw ? "text" : "password", name: "password", class: "zkq-mono", autocomplete: "new-password", spellcheck: "false" }), "password");
        var m = meter(pwInput);
        var gen = h("button", { type: "button", class: "zkq-small", title: "Make a strong password", text: "Generate", onclick: function () {
          st.gen = { use: "editor" };
          render();
        } });
        fields.push(
          field("Website", bind(textInput("url", { placeholder: SAMPLE_SITE, autocomplete: "off" }), "url")),
          field("Username", bind(textInput("username", { autocomplete: "off" }), "username")),
          field("Password", pwInput, { wrap: h("div", { class: "zkq-pw" }, [pwInput, eye(pwInput, function (show) { st.edit.showPw = show; }), gen]), after: m }),
          field("Authenticator key", bind(textInput("totp", { placeholder: "Optional", autocomplete: "off" }), "totp"),
            { hint: "For sites with two-step sign-in: the setup key or otpauth:// link. The vault then shows the six-digit code." }));
        setTimeout(m.update, 0);
      }
      var notes = bind(h("textarea", { name: "notes", rows: login ? 4 : 10 }), "notes");
      var fav = h("input", { type: "checkbox", name: "fav", checked: !!e.fav });
      fav.addEventListener("change", function () { e.fav = fav.checked; });
      fields.push(
        field("Notes", notes),
        field("Folder", bind(textInput("folder", { placeholder: "Optional", autocomplete: "off" }), "folder")),
        h("label", { class: "zkq-check" }, [fav, " Favourite (shown first)"]));

      var f = form(function () {
        var bad = "";
        if (login) {
          if (String(e.url || "").trim() && !Z.safeURL(e.url)) {
            bad = "The website must be an address like " + SAMPLE_SITE + " or https://" + SAMPLE_SITE + ".";
          } else if (String(e.totp || "").trim()) {
            try {
              Z.parseTOTP(e.totp);
            } catch (err) {
              bad = err.message + " Paste the setup key or the otpauth:// link the website showed.";
            }
          }
          if (!bad && !String(e.name || "").trim() && !String(e.url || "").trim() && !String(e.username || "").trim()) {
            bad = "Give the login a name or a website.";
          }
        } else if (!String(e.name || "").trim()) {
          bad = "Give the note a name.";
        }
        if (bad) {
          return refuse(bad);
        }
        var vault = st.vault;
        run("Saving\u2026", function () {
          var saving = ed.id ? vault.update(ed.id, e) : vault.add(ed.kind, e);
          return saving.then(function (item) {
            st.edit = null;
            st.sel = item.id;
            st.showPw = false;
            toast("Saved.");
          });
        });
      }, [fields, errorBox(true), h("div", { class: "zkq-actions" }, [
        submit("Save"),
        h("button", { type: "button", class: "zkq-button", text: "Cancel", onclick: function () {
          st.edit = null;
          st.err = "";
          render();
        } }),
      ])]);
      return h("div", { class: "zkq-detail zkq-editor" }, [
        backToList(),
        h("h2", { class: "zkq-name", text: (ed.id ? "Edit " : "New ") + (login ? "login" : "secure note") }),
        f,
      ]);
    }

    function entrySide() {
      if (st.edit) return editor();
      if (!st.vault.items.length) {
        return h("div", { class: "zkq-detail zkq-first" }, [
          h("h2", { class: "zkq-name", text: "Add your first login" }),
          h("p", { class: "zkq-intro", text: "Save a website login here, or bring your passwords over from LastPass, Chrome, Edge, Firefox, Bitwarden or 1Password." }),
          h("div", { class: "zkq-buttons" }, [
            h("button", { type: "button", class: "zkq-primary", text: "Add a login", onclick: function () { newEntry("login"); } }),
            h("button", { type: "button", class: "zkq-button", text: "Import passwords", onclick: function () { go("settings", { focus: "imp" }); } }),
          ]),
        ]);
      }
      var item = st.sel !== null ? st.vault.get(st.sel) : null;
      if (!item) return h("div", { class: "zkq-detail zkq-none" }, [backToList(), h("p", { class: "zkq-muted", text: "Choose an entry to see it." })]);
      return detail(item);
    }

    function listScreen() {
      codeLine = null;
      listHolder = h("div", { class: "zkq-list-pane" }, listPart());
      var err = !st.edit ? errorBox(true) : null;
      return h("div", { class: "zkq-page" }, [
        topBar(),
        err,
        h("div", { class: "zkq-grid" + (st.narrowDetail ? " zkq-show-detail" : "") }, [listHolder, h("div", { class: "zkq-entry-pane" }, entrySide())]),
      ]);
    }

    // ---- the generator dialog ----

    function generator() {
      var opts = Object.assign({ length: 20, lower: true, upper: true, digits: true, symbols: true, similar: false }, genOpts || {});
      var out = h("input", { type: "text", class: "zkq-mono zkq-gen-out", readOnly: true, value: Z.generate(opts), "aria-label": "Generated password" });
      var strengthHolder = h("span", {}, chip(out.value));
      var lengthLabel = h("span", { text: "Length " + opts.length });
      var again = function () {
        out.value = Z.generate(opts);
        strengthHolder.textContent = "";
        strengthHolder.appendChild(chip(out.value));
      };
      var changed = function () {
        genOpts = Object.assign({}, opts);
        store.set("gen", JSON.stringify(genOpts));
        lengthLabel.textContent = "Length " + opts.length;
        again();
      };
      var slider = h("input", { type: "range", min: "8", max: "64", value: String(Math.min(64, Math.max(8, opts.length))), "aria-label": "Length" });
      slider.addEventListener("input", function () {
        opts.length = parseInt(slider.value, 10);
        changed();
      });
      var box = function (label, key) {
        var c = h("input", { type: "checkbox", checked: !!opts[key] });
        c.addEventListener("change", function () {
          opts[key] = c.checked;
          changed();
        });
        return h("label", { class: "zkq-check" }, [c, " " + label]);
      };
      var close = function () {
        st.gen = null;
        render();
      };
      var use = st.gen.use ? h("button", { type: "button", class: "zkq-primary", text: "Use this password", onclick: function () {
        var f = frame.querySelector(".zkq-editor [name=password]");
        if (st.edit) {
          st.edit.entry.password = out.value;
          st.edit.showPw = true;
        }
        if (f) f.value = out.value;
        close();
      } }) : null;
      var dialog = h("div", { class: "zkq-dialog", role: "dialog", "aria-modal": "true", "aria-label": "Password generator" }, [
        h("h2", { class: "zkq-title", text: "Password generator" }),
        out,
        h("div", { class: "zkq-buttons" }, [
          h("button", { type: "button", class: "zkq-button", text: "Make another", onclick: again }),
          h("button", { type: "button", class: "zkq-button", text: "Copy", onclick: function () { copy(out.value, "Password"); } }),
          strengthHolder,
        ]),
        h("div", { class: "zkq-length" }, [lengthLabel, slider]),
        h("div", { class: "zkq-sets" }, [
          box("A\u2013Z", "upper"), box("a\u2013z", "lower"), box("0\u20139", "digits"), box("!#$%&*", "symbols"),
          box("Allow look-alikes (l I O 0 1)", "similar"),
        ]),
        h("div", { class: "zkq-actions" }, [use, h("button", { type: "button", class: "zkq-button", text: "Close", onclick: close })]),
      ]);
      var backdrop = h("div", { class: "zkq-backdrop" }, dialog);
      backdrop.addEventListener("click", function (ev) {
        if (ev.target === backdrop) close();
      });
      return backdrop;
    }

    // ---- drawing ----

    function chooseScreen() {
      if (!st.screen) st.screen = email && store.get(hasKey()) === "1" ? "unlock" : "welcome";
      if ((st.screen === "list" || st.screen === "settings") && !st.vault) st.screen = "unlock";
    }

    function formKey() {
      return st.screen + (st.screen === "list" && st.edit ? ":" + st.edit.kind + ":" + st.edit.id : "");
    }

    function render() {
      if (destroyed) return;
      chooseScreen();
      var key = formKey();
      var typed = {};
      var active = document.activeElement;
      var searchFocused = !!(active && active.name === "q" && frame.contains(active));
      if (key === lastForm && !st.fresh) {
        frame.querySelectorAll("input[name], textarea[name]").forEach(function (f) {
          if (f.type !== "checkbox" && f.type !== "file" && f.name !== "q") typed[f.name] = f.value;
        });
      }
      st.fresh = false;
      lastForm = key;
      listHolder = null;
      frame.textContent = "";

      var view;
      switch (st.screen) {
        case "welcome": view = welcome(); break;
        case "setup": view = setupScreen(); break;
        case "code": view = codeScreen(); break;
        case "recover": view = recoverScreen(); break;
        case "startover": view = startOverScreen(); break;
        case "list": view = listScreen(); break;
        case "settings": view = settingsScreen(); break;
        default: view = unlockScreen();
      }
      frame.appendChild(view);
      if (st.gen) frame.appendChild(generator());

      Object.keys(typed).forEach(function (name) {
        var f = frame.querySelector("[name=\"" + name + "\"]");
        if (f && f.type !== "checkbox") f.value = typed[name];
      });

      if (searchFocused) {
        var s = frame.querySelector("[name=q]");
        if (s) {
          s.focus();
          s.setSelectionRange(s.value.length, s.value.length);
        }
      } else if (!st.busy && ["unlock", "setup", "recover", "startover"].indexOf(st.screen) >= 0) {
        var inputs = frame.querySelectorAll(".zkq-form input[name]:not([type=checkbox])");
        var first = inputs[0];
        if (first && first.value && inputs[1]) first = inputs[1];
        if (first) first.focus();
      }
      if (st.focus) {
        var sec = frame.querySelector("[data-section=\"" + st.focus + "\"]");
        st.focus = "";
        if (sec && sec.scrollIntoView) sec.scrollIntoView({ block: "start" });
      }
    }

    render();

    return {
      lock: function () {
        if (st.vault) lockNow("Your vault is locked.");
      },
      unlocked: function () {
        return !!st.vault;
      },
      setEmail: function (e) {
        if (!e || e === email || st.vault) return;
        email = e;
        st.screen = "";
        go("", {});
      },
      destroy: function () {
        if (destroyed) return;
        clearInterval(lockTimer);
        clearInterval(codeTimer);
        ["pointerdown", "keydown", "wheel"].forEach(function (ev) {
          document.removeEventListener(ev, noteUse, true);
        });
        if (st.vault) st.vault.lock();
        // A flow still waiting on the server ends there, and a session it
        // is handed later is logged out.
        api.close();
        forgetOpen();
        destroyed = true;
        el.textContent = "";
        el.classList.remove("zkq");
      },
    };
  }

  return { mount: mount };
})();
