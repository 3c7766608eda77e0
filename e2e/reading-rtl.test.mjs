// Right-to-left text in a plain-text mail, in the real window: each line starts on the side of its
// own script (Arabic lines at the right, Latin and Korean lines at the left), in light and dark.
/* global document */
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { startIdentityService } from './identity-sandbox.mjs';
import { openMessage, shot, startReadingApp, waitForFrame } from './reading-fixture.mjs';

const ARABIC = 'مرحبا بكم في البريد';
const LATIN = 'Hello from the list';
const KOREAN = '안녕하세요 여러분';

let identity;
let reading;
before(async () => {
  identity = await startIdentityService();
  reading = await startReadingApp(identity, {
    extra: [{ subject: 'Mixed directions', from: { name: 'Layla', address: 'layla@example.test' }, text: `${ARABIC}\n${LATIN}\n${KOREAN}\nRTL-MARKER` }],
    theme: 'system',
  });
});
after(async () => {
  await reading?.stop();
  await identity?.stop();
});

/** Where each line's words sit inside the text block: distance from its left and from its right edge. */
const lineSides = (page) =>
  page.evaluate((lines) => {
    const frame = document.querySelector('[data-email-viewer] iframe[data-mail-frame]');
    const doc = frame.contentDocument;
    const block = doc.querySelector('.email-content-text');
    const outer = block.getBoundingClientRect();
    const style = doc.defaultView.getComputedStyle(block);
    const inner = { left: outer.left + parseFloat(style.paddingLeft), right: outer.right - parseFloat(style.paddingRight) };
    const sides = {};
    const walker = doc.createTreeWalker(block, 4);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const line = lines.find((l) => node.textContent.includes(l));
      if (!line) continue;
      const range = doc.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      sides[line] = { left: Math.round(box.left - inner.left), right: Math.round(inner.right - box.right) };
    }
    return sides;
  }, [ARABIC, LATIN, KOREAN]);

test('a plain-text mail starts Arabic lines at the right and Latin and Korean lines at the left', { timeout: 120_000 }, async () => {
  const { page } = reading;
  await openMessage(page, 'Mixed directions');
  await waitForFrame(page, 'RTL-MARKER');
  const sides = await lineSides(page);
  assert.ok(sides[ARABIC].right <= 2 && sides[ARABIC].left > 100, `Arabic line at the right: ${JSON.stringify(sides[ARABIC])}`);
  for (const line of [LATIN, KOREAN]) assert.ok(sides[line].left <= 2 && sides[line].right > 100, `${line} at the left: ${JSON.stringify(sides[line])}`);
  await shot(page, 'rtl-text-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { what: 'the dark theme' });
  await page.waitForTimeout(500); // colour transitions
  await shot(page, 'rtl-text-dark');
  await page.emulateMedia({ colorScheme: 'light' });
});
