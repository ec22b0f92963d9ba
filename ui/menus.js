// The two menus of the header: the platform menu (this app, the web dashboard) and the language menu. One of them
// at most is open; the keyboard moves through their options, and closing gives the focus back to the button.
import { LOCALES, getLocale } from "./i18n/index.js";
import { $ } from "./dom.js";

let openMenu = null;

export function renderLangMenu() {
  const menu = $("lang-menu");
  const current = getLocale();
  const options = LOCALES.map((locale) => {
    const active = locale.id === current;
    const option = document.createElement("button");
    option.type = "button";
    option.className = active ? "switcher-option active" : "switcher-option";
    option.dataset.locale = locale.id;
    option.setAttribute("role", "option");
    option.setAttribute("aria-selected", active ? "true" : "false");
    option.tabIndex = -1;
    option.lang = locale.id;
    for (const [cls, text] of [
      ["switcher-code", locale.code],
      ["switcher-name", locale.label],
      ["switcher-check", active ? "✓" : ""],
    ]) {
      const part = document.createElement("span");
      part.className = cls;
      part.textContent = text;
      option.append(part);
    }
    return option;
  });
  menu.replaceChildren(...options);
}

const menus = () => [
  { menu: $("platform-menu"), trigger: $("platform-trigger"), switcher: $("platform-switcher") },
  { menu: $("lang-menu"), trigger: $("lang-trigger"), switcher: $("lang-switcher") },
];

function closeMenus() {
  for (const { menu, trigger, switcher } of menus()) {
    menu.classList.add("hidden");
    switcher.classList.remove("is-open");
    trigger.setAttribute("aria-expanded", "false");
  }
  openMenu = null;
}

function toggleMenu(menu, trigger) {
  if (openMenu === menu) {
    closeMenus();
    return;
  }
  closeMenus();
  menu.classList.remove("hidden");
  menu.closest(".switcher").classList.add("is-open");
  trigger.setAttribute("aria-expanded", "true");
  openMenu = menu;
  menu.querySelector(".switcher-option.active")?.scrollIntoView({ block: "nearest" });
}

// Where a key sends the focus among a menu's options, given the options and which of them has the focus (`at`)
// and which is the current one (-1 where none).
export function optionIndex(where, { count, at, current }) {
  return {
    current: current,
    ArrowDown: Math.min(at + 1, count - 1),
    ArrowUp: Math.max(at - 1, 0),
    Home: 0,
    End: count - 1,
  }[where];
}

// A menu opened from the keyboard takes the focus to its current option; the arrows, Home and End move it.
function focusOption(menu, where) {
  const options = [...menu.querySelectorAll(".switcher-option")];
  const at = options.indexOf(document.activeElement);
  const current = options.findIndex((o) => o.classList.contains("active"));
  options[optionIndex(where, { count: options.length, at, current })]?.focus();
}

// Closing a menu from the keyboard, or by choosing in it, gives the focus back to its button.
function closeMenusTo(trigger) {
  closeMenus();
  trigger.focus();
}

function menuKeys(menu, trigger) {
  trigger.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown") return;
    event.preventDefault();
    if (openMenu !== menu) toggleMenu(menu, trigger);
    focusOption(menu, "current");
  });
  menu.addEventListener("keydown", (event) => {
    if (["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) {
      event.preventDefault();
      focusOption(menu, event.key);
    } else if (event.key === "Tab") {
      event.preventDefault();
      closeMenusTo(trigger);
    }
  });
}

// `onLocale(id)`: a language was chosen. `onPlatform(name)`: an entry of the platform menu was chosen.
export function setupMenus({ onLocale, onPlatform }) {
  renderLangMenu();
  const langTrigger = $("lang-trigger");
  const platformTrigger = $("platform-trigger");
  // Enter and Space on a button arrive as a click without a pointer (detail 0): the menu opens on its current option.
  for (const [menu, trigger] of [[$("lang-menu"), langTrigger], [$("platform-menu"), platformTrigger]]) {
    trigger.addEventListener("click", (event) => {
      event.stopPropagation();
      toggleMenu(menu, trigger);
      if (openMenu === menu && event.detail === 0) focusOption(menu, "current");
    });
    menuKeys(menu, trigger);
  }
  $("lang-menu").addEventListener("click", (event) => {
    const option = event.target.closest(".switcher-option");
    if (!option) return;
    event.stopPropagation();
    // Before the options are drawn anew, so that the focus never falls to the page.
    closeMenusTo(langTrigger);
    onLocale(option.dataset.locale);
  });
  $("platform-menu").addEventListener("click", async (event) => {
    const option = event.target.closest(".switcher-option");
    if (!option) return;
    event.stopPropagation();
    closeMenusTo(platformTrigger);
    await onPlatform(option.dataset.platform);
  });
  document.addEventListener("click", closeMenus);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !openMenu) return;
    const trigger = openMenu === $("lang-menu") ? langTrigger : platformTrigger;
    closeMenusTo(trigger);
  });
}
