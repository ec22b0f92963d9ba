// Reaching and filling the page's elements, shared by its parts.
import { t } from "./i18n/index.js";

export const $ = (id) => document.getElementById(id);

export function escapeHtml(value) {
  return String(value)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

// Elements whose text follows a key keep it in data-i18n, so a language switch re-labels them too.
export function setKeyedText(element, key) {
  element.dataset.i18n = key;
  const text = t(key);
  // The status is a live region: rewriting the same text on every poll would have it read out again.
  if (element.textContent !== text) element.textContent = text;
}

export function textSpan(className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

// An address the browser opens in a tab of its own, knowing nothing of this page.
export function outsideLink(href) {
  const link = document.createElement("a");
  if (href) link.href = href;
  link.target = "_blank";
  link.rel = "noopener noreferrer";
  return link;
}
