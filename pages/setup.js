// First-time setup of a till: asks how this device joins a store and what it
// is, builds its configuration and hands it to the shell's setup_save.
//
// A classic script (not a module) so that it loads from the shell's own page
// scheme without any cross-origin rules. The logic that needs no page lives in
// plain functions, published as window.LarkoSetup for the page tests.
(function () {
  'use strict';

  /// What setup_context answers when the page runs outside the shell. In the
  /// shell, the built-in cloud address comes from the shell's build, through
  /// setup_context only: the page keeps no copy that could differ from it.
  const PREVIEW_CONTEXT = Object.freeze({
    default_cloud: 'https://cloud.larko.example',
    host: 'Preview Till',
    platform: 'preview',
    version: 'preview',
    config_path: '(preview: nothing is saved)',
  });

  const TILL_PORT = 7101;
  const FOCUS_DELAY_MS = 30;
  const CLAIM_LOOKUP_PATH = '/setup/claim-lookup';

  const TEXT = Object.freeze({
    continue: 'Continue',
    checking: 'Checking\u2026',
    joinHint: 'Next, Larko Till asks for the join code shown on an existing till (Add a device).',
    offlineHint:
      'This device starts the store on its own. Add more devices later with Join a till on this network.',
    codeHint: "This is the first device of the store; it keeps the store's keys. A till is the usual choice.",
    wrongCode:
      'That code is wrong, already used or expired. Create a new one in HQ (your store \u2192 Connect a till) and type it here.',
    tooManyCodes: 'Too many wrong codes from this network. Wait 15 minutes, then try again.',
    cannotCheck: "Larko couldn't check the code right now. Try again in a minute.",
    cannotReach:
      "Can't reach Larko. Check this device's internet connection, then try again. No internet here? Go back and choose Set up offline.",
    badStoreId: 'The store ID can only use letters, numbers and dashes.',
    needCode: 'Type the 8-character linking code from HQ too, or leave both empty.',
    badAddress: "The Larko address under Advanced can't be used. Correct it or clear it, then try again.",
    saveFailed:
      "This device couldn't save its setup. Restart Larko Till and try again; if it happens again, contact support.",
  });

  // ---- Logic without a page -------------------------------------------------

  /// Upper-cases, keeps A–Z and 0–9, at most 8 of them, dash after the fourth.
  function normaliseCode(text) {
    const kept = String(text ?? '')
      .toUpperCase()
      .replace(/[^A-Z0-9]/g, '')
      .slice(0, 8);
    return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
  }

  /// A code is complete with 8 characters besides the dash.
  function isCompleteCode(code) {
    return String(code ?? '').replace(/-/g, '').length === 8;
  }

  /// The addresses the claim lookup can be sent to.
  const LOOKUP_PROTOCOLS = Object.freeze(['http:', 'https:']);
  /// The addresses the configuration can keep: its cloud url is the
  /// WebSocket form, which a ws or wss address already is.
  const CONFIG_PROTOCOLS = Object.freeze(['http:', 'https:', 'ws:', 'wss:']);

  /// "http and https", "http, https, ws and wss".
  function protocolList(protocols) {
    const names = protocols.map((p) => p.replace(/:$/, ''));
    return names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names.at(-1)}` : names.join('');
  }

  /// The cloud base from the "Larko address" field (or the default when the
  /// field is empty). Only an address of one of `protocols` counts, and only
  /// its origin and path are kept, so a typed address can change where the
  /// one lookup goes but not what kind of request it is.
  /// Answers { ok: true, base } or { ok: false, address, reason }.
  function cloudBase(field, defaultCloud, protocols = LOOKUP_PROTOCOLS) {
    const typed = String(field ?? '').trim();
    const address = typed || String(defaultCloud ?? '').trim();
    let url;
    try {
      url = new URL(address);
    } catch {
      return { ok: false, address, reason: 'not a web address' };
    }
    if (!protocols.includes(url.protocol)) {
      return { ok: false, address, reason: `only ${protocolList(protocols)} addresses can be used, not ${url.protocol}` };
    }
    if (url.username !== '' || url.password !== '') {
      return { ok: false, address, reason: 'an address with a user name or password cannot be used' };
    }
    return { ok: true, base: (url.origin + url.pathname).replace(/\/+$/, '') };
  }

  /// The WebSocket address of a cloud base: http becomes ws, https wss; a ws
  /// or wss base stays as it is.
  function webSocketAddress(base) {
    return String(base).replace(/^http/, 'ws');
  }

  function lookupAddress(base) {
    return base + CLAIM_LOOKUP_PATH;
  }

  /// 4 characters of base 36 from the system's random generator.
  function randomTag() {
    const bytes = new Uint8Array(8);
    let tag = '';
    while (tag.length < 4) {
      crypto.getRandomValues(bytes);
      for (const b of bytes) {
        // 252 = 7 × 36: dropping the rest keeps every character equally likely.
        if (b < 252 && tag.length < 4) tag += (b % 36).toString(36);
      }
    }
    return tag;
  }

  /// A name part made from the computer's name: "Front Counter #2" gives
  /// "front-counter-2"; nothing usable gives "till".
  function hostSlug(host) {
    const slug = String(host ?? '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, 20);
    return slug || 'till';
  }

  /// Checks the optional store ID and code of the offline way.
  /// Answers { ok: true, store, code } (store '' when none was typed) or
  /// { ok: false, message }.
  function offlineChecks(storeText, codeText) {
    const store = String(storeText ?? '').trim().toLowerCase();
    const code = String(codeText ?? '').replace(/[^A-Z0-9-]/g, '');
    if (store === '') return { ok: true, store, code };
    if (!/^[a-z0-9][a-z0-9_-]{0,40}$/.test(store)) return { ok: false, message: TEXT.badStoreId };
    if (!isCompleteCode(code)) return { ok: false, message: TEXT.needCode };
    return { ok: true, store, code };
  }

  /// Builds the configuration object for setup_save.
  /// choice: { way: 'code'|'join'|'offline', role, stations, host, cloudUrl,
  ///   found (the lookup answer, way code), code (way code),
  ///   offlineStore, offlineCode (checked, way offline) }.
  /// tag: makes a fresh random tag at each call.
  function buildConfig(choice, tag = randomTag) {
    const role = choice.way === 'offline' ? 'till' : choice.role;
    let store;
    let device;
    const cloud = { url: choice.cloudUrl };
    let createStore = false;

    if (choice.way === 'code') {
      store = choice.found.store;
      if (role !== 'till') device = `${store}-${role}-${tag()}`;
      else if (choice.found.replaces_identity === true) device = `${store}-till1-${tag()}`;
      else device = `${store}-till1`;
      createStore = true;
      cloud.claim = choice.code;
    } else if (choice.way === 'join') {
      store = 'pending';
      device = `${hostSlug(choice.host)}-${role}-${tag()}`;
    } else {
      store = choice.offlineStore || `local-${tag()}${tag()}`;
      device = `${store}-till1`;
      createStore = true;
      if (choice.offlineStore) cloud.claim = choice.offlineCode;
    }

    const config = {
      device,
      role,
      store,
      port: TILL_PORT,
      host: '0.0.0.0',
      security: 'ed25519',
      mdns: true,
      kiosk: true,
      tillIndex: 1,
      tillCount: 9,
      staff: role,
    };
    if (role === 'kds' && choice.stations.length > 0) config.screenStations = [...choice.stations];
    if (createStore) config.createStore = true;
    config.cloud = cloud;
    return config;
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  /// Looks up a linking code at the cloud: the page's only network request.
  /// Answers { found } with the store of a 200 answer, or
  /// { message, details } for the person at the till.
  async function lookupClaim(cloudField, defaultCloud, code) {
    const checked = cloudBase(cloudField, defaultCloud);
    if (!checked.ok) {
      return { message: TEXT.cannotReach, details: `${checked.address}\n${checked.reason}` };
    }
    const address = lookupAddress(checked.base);
    let response;
    let bodyText;
    try {
      response = await fetch(address, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ code }),
        mode: 'cors',
        credentials: 'omit',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
        cache: 'no-store',
      });
      bodyText = await response.text();
    } catch (error) {
      return { message: TEXT.cannotReach, details: `${address}\n${errorText(error)}` };
    }
    if (response.status === 404) return { message: TEXT.wrongCode, details: '' };
    if (response.status === 429) return { message: TEXT.tooManyCodes, details: '' };

    let body;
    try {
      body = JSON.parse(bodyText);
    } catch {
      body = {};
    }
    // A 200 without a store would write a device named after "undefined":
    // it is shown like any other answer the page cannot use.
    const usable =
      response.status === 200 && body !== null && typeof body === 'object' &&
      typeof body.store === 'string' && body.store !== '';
    if (usable) return { found: body };
    return {
      message: TEXT.cannotCheck,
      details: `${address}\nHTTP ${response.status} ${JSON.stringify(body)}`,
    };
  }

  // ---- The page ------------------------------------------------------------

  function shellBridge() {
    const shell = window.larkoShell;
    if (shell && typeof shell.invoke === 'function') return (command, args) => shell.invoke(command, args);
    // Design preview in a plain browser: fixed context, nothing saved.
    return async (command, args) => {
      if (command === 'setup_context') return { ...PREVIEW_CONTEXT };
      if (command === 'setup_save') {
        console.log('setup_save (preview, nothing saved):', args.config);
        return null;
      }
      throw `unknown command ${command}`;
    };
  }

  function startPage() {
    const invoke = shellBridge();
    const $ = (id) => document.getElementById(id);

    // default_cloud stays empty until setup_context answers; everything that
    // reads it waits for that answer first (contextReady).
    const state = {
      context: { default_cloud: '', host: 'till' },
      way: 'code',
      found: null,
      role: 'till',
      stations: [],
      step: 'welcome',
    };
    let focusTimer = 0;
    let lookupInFlight = false;

    const steps = {};
    for (const section of document.querySelectorAll('section.step')) steps[section.dataset.step] = section;

    // An element can take the focus only when it is rendered: not hidden,
    // not inside a collapsed section. Trying it is the test every engine
    // agrees on.
    function tryFocus(el) {
      if (el.disabled || el.getClientRects().length === 0) return false;
      el.focus();
      return document.activeElement === el;
    }

    function focusFirst(section) {
      const candidates = [
        ...section.querySelectorAll('input'),
        ...section.querySelectorAll('[data-main]'),
        ...section.querySelectorAll('button'),
      ];
      const target = candidates.find(tryFocus);
      // Typing goes on after what is already there.
      if (target?.tagName === 'INPUT') target.setSelectionRange(target.value.length, target.value.length);
    }

    function show(step) {
      state.step = step;
      for (const [name, section] of Object.entries(steps)) section.hidden = name !== step;
      document.body.dataset.step = step;
      window.scrollTo(0, 0);
      clearTimeout(focusTimer);
      focusTimer = setTimeout(() => focusFirst(steps[step]), FOCUS_DELAY_MS);
    }

    function setMessage(box, message, details = '') {
      box.querySelector('.message-text').textContent = message;
      box.querySelector('.details-text').textContent = details;
      const disclosure = box.querySelector('.message-details');
      disclosure.open = false;
      disclosure.hidden = details === '';
      box.hidden = false;
    }

    function clearMessage(box) {
      box.hidden = true;
      box.querySelector('.message-text').textContent = '';
      box.querySelector('.details-text').textContent = '';
    }

    // Code fields are normalised on every keystroke; the caret stays behind
    // the same character.
    function normaliseField(input) {
      const before = input.value;
      const caret = input.selectionStart ?? before.length;
      const kept = normaliseCode(before.slice(0, caret)).replace(/-/g, '').length;
      const after = normaliseCode(before);
      if (after !== before) {
        input.value = after;
        const at = Math.min(kept > 4 ? kept + 1 : kept, after.length);
        input.setSelectionRange(at, at);
      }
    }

    // ---- Step 1: welcome
    const codeMessage = $('code-message');
    const typeMessage = $('type-message');

    function renderRoles(offline) {
      for (const button of document.querySelectorAll('.role')) {
        const role = button.dataset.role;
        button.disabled = offline && role !== 'till';
        button.setAttribute('aria-pressed', String(role === state.role));
      }
      $('stations').hidden = state.role !== 'kds';
      for (const chip of document.querySelectorAll('.chip')) {
        const station = chip.dataset.station;
        const pressed = station === '' ? state.stations.length === 0 : state.stations.includes(station);
        chip.setAttribute('aria-pressed', String(pressed));
      }
    }

    function enterType(hint, offline) {
      $('type-hint').textContent = hint;
      if (offline) state.role = 'till';
      $('offline-fields').hidden = !offline;
      renderRoles(offline);
      clearMessage(typeMessage);
      show('type');
    }

    for (const choice of document.querySelectorAll('.choice')) {
      choice.addEventListener('click', () => {
        const way = choice.dataset.way;
        state.way = way;
        if (way === 'code') {
          clearMessage(codeMessage);
          show('code');
          return;
        }
        state.found = null;
        if (way === 'join') enterType(TEXT.joinHint, false);
        else enterType(TEXT.offlineHint, true);
      });
    }

    // ---- Step 2: linking code
    const codeInput = $('code');
    const cloudInput = $('cloud');
    const continueButton = $('code-continue');

    function renderContinue() {
      continueButton.textContent = lookupInFlight ? TEXT.checking : TEXT.continue;
      continueButton.disabled = lookupInFlight || !isCompleteCode(codeInput.value);
    }

    codeInput.addEventListener('input', () => {
      normaliseField(codeInput);
      clearMessage(codeMessage);
      renderContinue();
    });
    cloudInput.addEventListener('input', () => clearMessage(codeMessage));
    codeInput.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        if (!continueButton.disabled) continueButton.click();
      }
    });

    $('code-back').addEventListener('click', () => show('welcome'));

    continueButton.addEventListener('click', async () => {
      if (lookupInFlight || !isCompleteCode(codeInput.value)) return;
      lookupInFlight = true;
      clearMessage(codeMessage);
      renderContinue();
      await contextReady;
      const outcome = await lookupClaim(cloudInput.value, state.context.default_cloud, codeInput.value);
      lookupInFlight = false;
      renderContinue();
      if (outcome.found) {
        state.found = outcome.found;
        showConfirm();
      } else {
        setMessage(codeMessage, outcome.message, outcome.details);
      }
    });

    // ---- Step 3: confirm store
    function showConfirm() {
      const found = state.found;
      const brand = typeof found.brand === 'string' ? found.brand : '';
      const name = typeof found.name === 'string' && found.name !== '' ? found.name : found.store;
      $('store-name').textContent = name;
      $('store-line').textContent = brand !== '' ? `${brand} \u00b7 store ${found.store}` : `Store ${found.store}`;
      $('replaces-warning').hidden = found.replaces_identity !== true;
      show('confirm');
    }

    $('confirm-back').addEventListener('click', () => {
      clearMessage(codeMessage);
      show('code');
    });
    $('confirm-link').addEventListener('click', () => enterType(TEXT.codeHint, false));

    // ---- Step 4: device type
    for (const button of document.querySelectorAll('.role')) {
      button.addEventListener('click', () => {
        state.role = button.dataset.role;
        renderRoles(state.way === 'offline');
      });
    }
    for (const chip of document.querySelectorAll('.chip')) {
      chip.addEventListener('click', () => {
        const station = chip.dataset.station;
        if (station === '') state.stations = [];
        else if (state.stations.includes(station)) state.stations = state.stations.filter((s) => s !== station);
        else {
          // Kept in the order the chips show, whatever order they are tapped in.
          const order = [...document.querySelectorAll('.chip')].map((c) => c.dataset.station);
          state.stations = order.filter((s) => s === station || state.stations.includes(s));
        }
        renderRoles(state.way === 'offline');
      });
    }

    const offlineStore = $('offline-store');
    const offlineCode = $('offline-code');
    offlineCode.addEventListener('input', () => {
      normaliseField(offlineCode);
      clearMessage(typeMessage);
    });
    offlineStore.addEventListener('input', () => clearMessage(typeMessage));

    $('type-back').addEventListener('click', () => show(state.way === 'code' && state.found ? 'confirm' : 'welcome'));

    let finishing = false;
    $('type-finish').addEventListener('click', async () => {
      if (finishing) return;
      finishing = true;
      await contextReady;
      finishing = false;
      const cloud = cloudBase(cloudInput.value, state.context.default_cloud, CONFIG_PROTOCOLS);
      if (!cloud.ok) {
        setMessage(typeMessage, TEXT.badAddress, `${cloud.address}\n${cloud.reason}`);
        return;
      }
      const choice = {
        way: state.way,
        role: state.role,
        stations: state.stations,
        host: state.context.host,
        cloudUrl: webSocketAddress(cloud.base),
        found: state.found,
        code: codeInput.value,
      };
      if (state.way === 'offline') {
        const checked = offlineChecks(offlineStore.value, offlineCode.value);
        if (!checked.ok) {
          setMessage(typeMessage, checked.message);
          return;
        }
        choice.offlineStore = checked.store;
        choice.offlineCode = checked.code;
      }
      save(buildConfig(choice));
    });

    // ---- Step 5: saving
    async function save(config) {
      clearMessage(typeMessage);
      show('saving');
      try {
        await invoke('setup_save', { config });
        // The shell restarts into the configured till; nothing more to do.
      } catch (error) {
        show('type');
        setMessage(typeMessage, TEXT.saveFailed, errorText(error));
      }
    }

    // ---- Start
    show('welcome');
    // The built-in cloud address comes with this answer: Continue and Finish
    // wait for it (it settles either way).
    const contextReady = Promise.resolve()
      .then(() => invoke('setup_context', {}))
      .then((context) => {
        if (!context || typeof context !== 'object') return;
        state.context = { ...state.context, ...context };
        // Typing that began before the answer arrived wins.
        if (cloudInput.value === '' && typeof context.default_cloud === 'string') {
          cloudInput.value = context.default_cloud;
        }
      })
      .catch((error) => console.warn('setup_context failed:', errorText(error)));
  }

  window.LarkoSetup = Object.freeze({
    TEXT,
    TILL_PORT,
    PREVIEW_CONTEXT,
    LOOKUP_PROTOCOLS,
    CONFIG_PROTOCOLS,
    normaliseCode,
    isCompleteCode,
    cloudBase,
    webSocketAddress,
    lookupAddress,
    randomTag,
    hostSlug,
    offlineChecks,
    buildConfig,
    lookupClaim,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
  else startPage();
})();
