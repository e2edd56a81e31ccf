/* The site's behaviour without anything from the network: the table of
 * contents of a page, copy buttons on code, tooltips and a search over
 * search.json. Bootstrap (with its bundled Popper) and jQuery come from deps/. */
(function () {
  "use strict";

  // "On this page": the h2 and h3 of the main column, h3 under their h2.
  function buildToc() {
    var toc = document.getElementById("toc");
    var main = document.querySelector("main");
    if (!toc || !main) return;
    var top = document.createElement("ul");
    top.className = "nav nav-pills flex-column";
    var sub = null;
    main.querySelectorAll("h2, h3").forEach(function (h) {
      if (h.hasAttribute("data-toc-skip") || h.closest(".page-header")) return;
      var id = h.id || (h.parentElement && h.parentElement.id);
      if (!id) {
        id = "toc-" + h.textContent.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-");
        if (document.getElementById(id)) return;
        h.id = id;
      }
      var li = document.createElement("li");
      var a = document.createElement("a");
      a.className = "nav-link";
      a.href = "#" + id;
      a.textContent = h.textContent.trim();
      li.appendChild(a);
      if (h.tagName === "H2" || !sub) {
        top.appendChild(li);
        sub = document.createElement("ul");
        sub.className = "nav nav-pills flex-column";
        li.appendChild(sub);
      } else {
        sub.appendChild(li);
      }
    });
    top.querySelectorAll("ul").forEach(function (ul) {
      if (!ul.children.length) ul.remove();
    });
    if (!top.children.length) {
      toc.remove();
      return;
    }
    toc.appendChild(top);
    var navbar = document.querySelector("nav.navbar");
    new bootstrap.ScrollSpy(document.body, {
      target: "#toc",
      offset: navbar ? navbar.offsetHeight + 1 : 0
    });
  }

  // A button on each block of code that copies it, without the output lines.
  function addCopyButtons() {
    if (!navigator.clipboard) return;
    document.querySelectorAll("div.sourceCode").forEach(function (block) {
      block.classList.add("hasCopyButton");
      var button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn-primary btn-sm btn-copy-ex";
      button.textContent = "Copy";
      button.setAttribute("aria-label", "Copy to clipboard");
      button.addEventListener("click", function () {
        var text = block.querySelector("pre").textContent.replace(/\n#>[^\n]*/g, "");
        navigator.clipboard.writeText(text).then(
          function () { button.textContent = "Copied"; },
          function () { button.textContent = "Press Ctrl+C"; }
        );
        setTimeout(function () { button.textContent = "Copy"; }, 2000);
      });
      block.insertBefore(button, block.firstChild);
    });
  }

  function initTooltips() {
    document.querySelectorAll('[data-bs-toggle="tooltip"]').forEach(function (el) {
      new bootstrap.Tooltip(el);
    });
    document.querySelectorAll('[data-bs-toggle="popover"]').forEach(function (el) {
      new bootstrap.Popover(el, { container: "body", html: true, trigger: "focus",
                                  placement: "top", sanitize: false });
    });
  }

  // Search: every word of the query in a section's title, heading, text or
  // code; sections whose heading or title holds the words come first. The
  // index is read on the first focus (served over http; opened as files,
  // the browser refuses to read it and the box says so).
  function initSearch() {
    var input = document.getElementById("search-input");
    if (!input) return;
    var indexUrl = input.getAttribute("data-search-index");
    var root = indexUrl.replace(/search\.json$/, "");
    var entries = null;
    var wrap = document.createElement("span");
    wrap.className = "algolia-autocomplete";
    wrap.style.position = "relative";
    input.parentNode.insertBefore(wrap, input);
    wrap.appendChild(input);
    var menu = document.createElement("div");
    menu.className = "aa-dropdown-menu";
    menu.style.position = "absolute";
    menu.style.zIndex = "1100";
    menu.style.display = "none";
    wrap.appendChild(menu);

    function show(items, note) {
      menu.innerHTML = "";
      if (note) {
        var p = document.createElement("div");
        p.className = "aa-suggestion";
        p.textContent = note;
        menu.appendChild(p);
      }
      items.forEach(function (s) {
        var a = document.createElement("a");
        a.className = "aa-suggestion d-block text-decoration-none";
        a.href = root + s.path.replace(/^\//, "") + (s.id ? "#" + s.id : "");
        var where = document.createElement("span");
        where.className = "search-details";
        where.textContent = s.title;
        a.appendChild(where);
        if (s.what && s.what !== s.title) a.appendChild(document.createTextNode(" > " + s.what));
        menu.appendChild(a);
      });
      menu.style.display = menu.children.length ? "block" : "none";
    }

    function search() {
      var words = input.value.toLowerCase().split(/\s+/).filter(function (w) { return w.length > 1; });
      if (!words.length || !entries) return show([], entries ? null : "");
      var found = entries.filter(function (e) {
        return words.every(function (w) { return e.haystack.indexOf(w) >= 0; });
      });
      found.sort(function (a, b) {
        var ha = words.every(function (w) { return a.heading.indexOf(w) >= 0; });
        var hb = words.every(function (w) { return b.heading.indexOf(w) >= 0; });
        return hb - ha;
      });
      show(found.slice(0, 20), found.length ? null : "No results found.");
    }

    input.addEventListener("focus", function () {
      if (entries) return;
      fetch(indexUrl).then(function (r) { return r.json(); }).then(function (data) {
        entries = data.map(function (e) {
          e.heading = (e.title + " " + e.what).toLowerCase();
          e.haystack = (e.heading + " " + e.text + " " + e.code).toLowerCase();
          return e;
        });
        search();
      }, function () {
        show([], "Search needs the site served over http.");
      });
    });
    input.addEventListener("input", search);
    input.addEventListener("keydown", function (e) {
      if (e.key === "Enter") {
        e.preventDefault();
        var first = menu.querySelector("a");
        if (first) window.location.href = first.href;
      } else if (e.key === "Escape") {
        menu.style.display = "none";
      }
    });
    document.addEventListener("click", function (e) {
      if (!wrap.contains(e.target)) menu.style.display = "none";
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    buildToc();
    addCopyButtons();
    initTooltips();
    initSearch();
  });
})();
