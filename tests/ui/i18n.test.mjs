// The page's language module, outside a browser.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import {
  BACKEND_MSG_KEYS,
  KEY_PREFIX,
  LOCALES,
  MESSAGES,
  getLocale,
  getLocaleMeta,
  initLocale,
  normalizeLocale,
  onLocaleChange,
  setLocale,
  t,
  translateBackendMessage,
} from "./page_texts.mjs";

// A stand-in for the page's storage, so initLocale and setLocale can be watched.
const storage = new Map();
globalThis.localStorage = {
  getItem: (k) => (storage.has(k) ? storage.get(k) : null),
  setItem: (k, v) => storage.set(k, String(v)),
};

beforeEach(() => {
  storage.clear();
  initLocale("en");
});

describe("normalizeLocale", () => {
  const cases = [
    ["UK", "uk"],
    ["uk-UA", "uk"],
    ["ua", "uk"],
    ["UA-x", "uk"],
    ["zh-CN", "zh"],
    ["ja-JP", "ja"],
    ["DE", "de"],
    ["pt-BR", "en"],
    ["", "en"],
    [undefined, "en"],
    [null, "en"],
    ["toString", "en"],
    ["__proto__", "en"],
  ];
  for (const [raw, want] of cases) test(`${JSON.stringify(raw)} → ${want}`, () => assert.equal(normalizeLocale(raw), want));
});

describe("tables", () => {
  const english = Object.keys(MESSAGES.en);

  test("131 keys in English, the same keys in the same order in every language", () => {
    assert.equal(english.length, 131);
    assert.deepEqual(Object.keys(MESSAGES), LOCALES.map((l) => l.id));
    for (const { id } of LOCALES) assert.deepEqual(Object.keys(MESSAGES[id]), english, id);
  });

  test("no empty text; fixed texts are the same everywhere; {host} once in every hint", () => {
    for (const { id } of LOCALES) {
      for (const key of english) assert.notEqual(MESSAGES[id][key].trim(), "", `${id} ${key}`);
      assert.equal(MESSAGES[id]["app.title"], "Tolvane");
      assert.equal(MESSAGES[id]["relay.mqtt"], "MQTT");
      assert.equal(MESSAGES[id]["key.hint"].split("{host}").length, 2, id);
      assert.equal(MESSAGES[id]["printer.at"].split("{address}").length, 2, id);
      assert.equal(MESSAGES[id]["update.getFrom"].split("{site}").length, 2, id);
      assert.ok(MESSAGES[id]["key.placeholder"].includes(`${KEY_PREFIX}…`), id);
      assert.ok(MESSAGES[id]["key.placeholderNew"].includes(`${KEY_PREFIX}…`), id);
    }
    assert.match(KEY_PREFIX, /^.._$/u);
  });

  test("the given texts, byte for byte", () => {
    const given = {
      uk: ["LAN-міст", "Міст активний", "Підключення…", "Запустити міст", "Ключ мосту", "Повторне підключення через 5 с…"],
      ru: ["LAN-мост", "Мост активен", "Подключение…", "Запустить мост", "Ключ моста", "Повторное подключение через 5 с…"],
      de: ["LAN-Bridge", "Bridge aktiv", "Verbinden…", "Bridge starten", "Bridge-Schlüssel", "Neuverbindung in 5 s…"],
      pl: ["Most LAN", "Most aktywny", "Łączenie…", "Uruchom most", "Klucz mostu", "Ponowne łączenie za 5 s…"],
      zh: ["局域网桥接", "桥接已激活", "连接中…", "启动桥接", "桥接密钥", "5 秒后重新连接…"],
      es: ["Puente LAN", "Puente activo", "Conectando…", "Iniciar puente", "Clave del puente", "Reconectando en 5 s…"],
      fr: ["Pont LAN", "Pont actif", "Connexion…", "Démarrer le pont", "Clé du pont", "Reconnexion dans 5 s…"],
      ja: ["LANブリッジ", "ブリッジ稼働中", "接続中…", "ブリッジを開始", "ブリッジキー", "5秒後に再接続…"],
    };
    const keys = ["app.subtitle", "status.online", "status.connecting", "actions.start", "key.label", "core.reconnecting"];
    for (const [id, texts] of Object.entries(given)) keys.forEach((k, i) => assert.equal(MESSAGES[id][k], texts[i], `${id} ${k}`));
    assert.equal(MESSAGES.de["key.hint"], "Schlüssel aus dem {host}-Dashboard → Seitenleiste → Schlüssel generieren");
    assert.equal(MESSAGES.zh["key.hint"], "从 {host} 仪表板 → 侧边栏 → 生成密钥 复制");
    assert.equal(MESSAGES.ja["key.hint"], "{host} ダッシュボード → サイドバー → キーを生成 からコピー");
    assert.equal(MESSAGES.ja["core.paste_key_then_save"], "ダッシュボードからブリッジキーを貼り付け → キーを保存");
    assert.equal(MESSAGES.en["footer.tray"], "Runs in tray when closed · Internet on this PC is unchanged");
  });

  // Each language's quotation marks; French sets its guillemets off with no-break spaces.
  const quotes = {
    en: ["", ""],
    uk: ["«", "»"],
    ru: ["«", "»"],
    de: ["„", "“"],
    pl: ["„", "”"],
    zh: ["“", "”"],
    es: ["«", "»"],
    fr: ["«\u00a0", "\u00a0»"],
    ja: ["「", "」"],
  };
  test("a button a text refers to is named as the button reads, in the language's own quotation marks", () => {
    assert.deepEqual(Object.keys(quotes), LOCALES.map((l) => l.id));
    for (const [id, [open, close]] of Object.entries(quotes)) {
      const m = MESSAGES[id];
      for (const key of ["printers.empty", "core.no_printers_on_lan"]) assert.ok(m[key].includes(`${open}${m["printers.scan"]}${close}`), `${id} ${key}`);
      assert.ok(m["core.paste_key_then_save"].endsWith(`→ ${m["key.save"]}`), `${id} core.paste_key_then_save`);
      assert.ok(m["core.key_saved"].endsWith(`→ ${m["actions.start"]}`), `${id} core.key_saved`);
      const own = new Set([...open, ...close].filter((c) => c.trim() !== ""));
      for (const key of english) {
        for (const c of m[key].match(/["«»„“”「」]/gu) ?? []) assert.ok(own.has(c), `${id} ${key}: ${c}`);
        if (id === "fr") assert.doesNotMatch(m[key], /« | »/u, `fr ${key}: an ordinary space breaks a line inside the guillemets`);
      }
    }
  });

  // The key field shares its row with the Save button, and the page must still fit a 400 px wide window.
  test("the key row stays short: placeholders at most 30 columns, the Save button at most 15", () => {
    const columns = (text) => [...text].reduce((n, c) => n + (/[\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}（）]/u.test(c) ? 2 : 1), 0);
    for (const { id } of LOCALES) {
      const m = MESSAGES[id];
      for (const key of ["key.placeholder", "key.placeholderNew", "key.sessionEnded"]) assert.ok(columns(m[key]) <= 30, `${id} ${key}: ${columns(m[key])}`);
      assert.ok(columns(m["key.save"]) <= 15, `${id} key.save: ${columns(m["key.save"])}`);
    }
  });

  // The table is made from the core's header: a text the core gains must come with its translations, and a
  // translation of a text the core no longer has must go.
  test("every text of the core, and only those, has its key's translation in every language", () => {
    const table = Object.entries(BACKEND_MSG_KEYS);
    assert.ok(table.length > 0);
    assert.deepEqual(table.map(([, key]) => key).sort(), english.filter((key) => key.startsWith("core.")).sort());
    for (const [text, key] of table) {
      assert.equal(MESSAGES.en[key], text, key);
      for (const { id } of LOCALES) assert.ok(Object.hasOwn(MESSAGES[id], key), `${id} has no ${key}`);
    }
  });
});

describe("t", () => {
  test("current language, then English, then the fallback, then the key", () => {
    setLocale("fr");
    assert.equal(t("actions.start"), "Démarrer le pont");
    const saved = MESSAGES.fr["printers.title"];
    delete MESSAGES.fr["printers.title"];
    try {
      assert.equal(t("printers.title"), "Printers");
    } finally {
      MESSAGES.fr["printers.title"] = saved;
    }
    assert.equal(t("no.such.key"), "no.such.key");
    assert.equal(t("no.such.key", "fallback"), "fallback");
    assert.equal(t("constructor"), "constructor", "inherited object members are not texts");
  });
});

describe("translateBackendMessage", () => {
  test("exact entries only", () => {
    setLocale("fr");
    assert.equal(translateBackendMessage("Reconnecting in 5s…"), "Reconnexion dans 5 s…");
    assert.equal(translateBackendMessage("Key saved — select printer → Start bridge"), MESSAGES.fr["core.key_saved"]);
    assert.equal(translateBackendMessage("Reconnecting in 5s..."), "Reconnecting in 5s...");
    assert.equal(translateBackendMessage("Key saved - select printer → Start bridge"), "Key saved - select printer → Start bridge");
    assert.equal(translateBackendMessage("Error: Stopped"), "Error: Stopped");
    assert.equal(translateBackendMessage("Stopped"), "Arrêté");
    assert.equal(translateBackendMessage("stopped"), "stopped");
    assert.equal(translateBackendMessage("toString"), "toString");
    assert.equal(translateBackendMessage(""), "");
    assert.equal(translateBackendMessage(undefined), "");
    assert.equal(translateBackendMessage(null), "");
  });
});

describe("initLocale and setLocale", () => {
  test("saved locale wins, then the page's storage, then the browser's language", () => {
    storage.set("tolvane-bridge-locale", "de");
    assert.equal(initLocale("ja-JP"), "ja");
    assert.equal(storage.get("tolvane-bridge-locale"), "ja");

    storage.set("tolvane-bridge-locale", "PL");
    assert.equal(initLocale(""), "pl");
    assert.equal(initLocale(undefined), "pl");

    storage.clear();
    const navigatorWas = Object.getOwnPropertyDescriptor(globalThis, "navigator");
    Object.defineProperty(globalThis, "navigator", { value: { language: "de-AT" }, configurable: true });
    try {
      assert.equal(initLocale(undefined), "de");
      storage.clear();
      Object.defineProperty(globalThis, "navigator", { value: { language: "pt-BR" }, configurable: true });
      assert.equal(initLocale(null), "en");
    } finally {
      if (navigatorWas) Object.defineProperty(globalThis, "navigator", navigatorWas);
      else delete globalThis.navigator;
    }
  });

  test("initLocale calls no listener; setLocale calls each in order, once per change", () => {
    const calls = [];
    const offA = onLocaleChange((id) => calls.push(`a:${id}`));
    const offB = onLocaleChange((id) => calls.push(`b:${id}`));
    try {
      initLocale("de");
      assert.deepEqual(calls, []);
      assert.equal(setLocale("DE"), "de", "the language in force");
      assert.deepEqual(calls, []);
      assert.equal(setLocale("uk-UA"), "uk");
      assert.deepEqual(calls, ["a:uk", "b:uk"]);
      assert.equal(getLocale(), "uk");
      assert.equal(storage.get("tolvane-bridge-locale"), "uk");
      assert.deepEqual(getLocaleMeta(), { id: "uk", code: "UA", label: "Українська" });
      offA();
      setLocale("xx");
      assert.deepEqual(calls, ["a:uk", "b:uk", "b:en"]);
    } finally {
      offA();
      offB();
    }
  });

  test("a storage that throws does not stop the page", () => {
    const good = globalThis.localStorage;
    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
    };
    try {
      assert.equal(initLocale(undefined), "en");
      assert.equal(setLocale("es"), "es");
      assert.equal(t("actions.stop"), "Detener");
    } finally {
      globalThis.localStorage = good;
    }
  });
});
