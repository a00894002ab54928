// Every step of the setup page in the light and the dark scheme: touch sizes,
// type size, text selection and fit, with a screenshot of each into
// test-artifacts/setup/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import {
  ARTIFACTS_DIR,
  chooseWay,
  enterCode,
  launchBrowser,
  openSetup,
  startFakeCloud,
  startPageServer,
  waitStep,
} from './harness.mjs';

let browser;
let pages;
let cloud;

before(async () => {
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  pages = await startPageServer();
  cloud = await startFakeCloud();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await cloud?.close();
  await pages?.close();
});

/// Each view: a name and how to reach it from a freshly opened page.
const VIEWS = [
  ['1-welcome', async () => {}],
  ['2-code', async (page) => {
    await chooseWay(page, 'code');
    await page.type('#code', 'k7pq2x');
  }],
  ['2-code-failed', async (page) => {
    await chooseWay(page, 'code');
    await enterCode(page, 'fail0500', cloud.origin);
    await page.click('#code-continue');
    await page.waitForSelector('#code-message:not([hidden])');
    await page.click('#code-message summary');
  }],
  ['3-confirm', async (page) => {
    await chooseWay(page, 'code');
    await enterCode(page, 'takeover', cloud.origin);
    await page.click('#code-continue');
    await waitStep(page, 'confirm');
  }],
  ['3-confirm-named', async (page) => {
    await chooseWay(page, 'code');
    await enterCode(page, 'good0001', cloud.origin);
    await page.click('#code-continue');
    await waitStep(page, 'confirm');
  }],
  ['4-type-kitchen', async (page) => {
    await chooseWay(page, 'join');
    await page.click('.role[data-role="kds"]');
    await page.click('.chip[data-station="make"]');
    await page.click('.chip[data-station="dispatch"]');
  }],
  ['4-type-offline', async (page) => {
    await chooseWay(page, 'offline');
    await page.click('#offline-fields summary');
    await page.fill('#offline-store', 'Main Street');
    await page.click('#type-finish');
    await page.waitForSelector('#type-message:not([hidden])');
  }],
  ['4-type-save-failed', async (page) => {
    await page.evaluate(() => {
      window.__shellSaveError = '/home/till/.config/larko: Permission denied';
    });
    await chooseWay(page, 'join');
    await page.click('#type-finish');
    await page.waitForSelector('#type-message:not([hidden])');
    await page.click('#type-message summary');
  }],
  ['5-saving', async (page) => {
    // The stand-in shell keeps setup_save pending so the step stays.
    await page.evaluate(() => {
      const original = window.larkoShell.invoke;
      window.larkoShell.invoke = (command, args) =>
        command === 'setup_save' ? new Promise(() => {}) : original(command, args);
    });
    await chooseWay(page, 'offline');
    await page.click('#type-finish');
    await waitStep(page, 'saving');
  }],
];

/// Measures what the person at the till gets on the shown step.
function measure(page) {
  return page.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const section = document.querySelector(`section[data-step="${document.body.dataset.step}"]`);
    const buttons = [...section.querySelectorAll('button')].filter(shown);
    const style = (sel) => {
      const el = document.querySelector(sel);
      return el ? getComputedStyle(el) : null;
    };
    return {
      buttons: buttons.map((b) => ({ text: b.textContent.trim().slice(0, 30), height: b.getBoundingClientRect().height })),
      choices: [...section.querySelectorAll('.choice')].map((c) => c.getBoundingClientRect().height),
      bodyFont: getComputedStyle(document.body).fontSize,
      bodySelect: getComputedStyle(document.body).userSelect,
      inputSelect: style('#code').userSelect,
      detailsSelect: style('.details-text').userSelect,
      headingSelect: getComputedStyle(section.querySelector('h1')).userSelect,
      overflowX: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      background: getComputedStyle(document.body).backgroundColor,
      ink: getComputedStyle(document.body).color,
    };
  });
}

for (const scheme of ['light', 'dark']) {
  test(`every step in the ${scheme} scheme: touch sizes, type, selection, fit`, async () => {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 600 }]) {
      for (const [name, reach] of VIEWS) {
        const session = await openSetup(browser, pages, { colorScheme: scheme, viewport });
        const { page } = session;
        await reach(page);
        const label = `${name} ${scheme} ${viewport.width}x${viewport.height}`;
        const m = await measure(page);

        for (const b of m.buttons) assert.ok(b.height >= 60, `${label}: button "${b.text}" is ${b.height} px high`);
        for (const h of m.choices) assert.ok(h >= 84, `${label}: welcome choice is ${h} px high`);
        assert.equal(m.bodyFont, '17px', label);
        assert.equal(m.bodySelect, 'none', label);
        assert.equal(m.headingSelect, 'none', label);
        assert.equal(m.inputSelect, 'text', label);
        assert.equal(m.detailsSelect, 'text', label);
        assert.ok(m.overflowX <= 0, `${label}: ${m.overflowX} px wider than the window`);
        const want = scheme === 'light'
          ? { background: 'rgb(246, 245, 242)', ink: 'rgb(27, 26, 23)' }
          : { background: 'rgb(21, 20, 19)', ink: 'rgb(242, 240, 236)' };
        assert.deepEqual({ background: m.background, ink: m.ink }, want, label);
        assert.deepEqual(session.pageErrors, [], label);

        const prefix = viewport.width === 1280 ? '' : 'small-';
        await page.screenshot({
          path: path.join(ARTIFACTS_DIR, `${prefix}${name}-${scheme}.png`),
          fullPage: true,
          animations: 'disabled',
        });
        await session.close();
      }
    }
  });
}
