// The mail frame's height in the real window: a mail whose height follows its frame's (heights
// in vh, calc() of the viewport) gets a bounded frame and leaves the renderer idle, while an
// ordinary mail is still shown whole, also once its images have loaded.
/* global window, document */
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { openMessage, readingServices, shot, startReadingApp } from './reading-fixture.mjs';

const services = readingServices();

const FOLLOWERS = [
  ['min-height 110vh', '<div style="min-height:110vh;background:#fde68a">Grows with its frame A</div><p>the end of A</p>', 'Grows with its frame A'],
  ['calc 100vh + 40px', '<div style="height:calc(100vh + 40px);background:#bfdbfe">Grows with its frame B</div><p>the end of B</p>', 'Grows with its frame B'],
  ['margin of 105vh', '<p style="margin-top:105vh">Grows with its frame C</p>', 'Grows with its frame C'],
];

/** The viewer's mail frame holding `marker`: its height and its document's scroll height. */
const frameOf = (page, marker) =>
  page.evaluate((m) => {
    const frame = [...document.querySelectorAll('[data-email-viewer] iframe[data-mail-frame]')].find((f) => (f.contentDocument?.documentElement?.outerHTML ?? '').includes(m));
    if (!frame) return null;
    return { height: frame.getBoundingClientRect().height, scrollHeight: frame.contentDocument.documentElement.scrollHeight, overflowY: frame.contentDocument.documentElement.style.overflowY };
  }, marker);

describe('the mail frame height', () => {
  test('a mail whose height follows its frame stays bounded and the renderer idles; an ordinary one is shown whole', async () => {
    const image = `${services.listener.origin}/img/tall.svg`;
    const run = await startReadingApp(services.identity, {
      extra: [
        ...FOLLOWERS.map(([name, html]) => ({ subject: `Follows its frame: ${name}`, html })),
        { subject: 'An ordinary tall mail', html: `<p>Ordinary start</p>${'<p>line of an ordinary mail</p>'.repeat(120)}<img src="${image}" width="240" height="120"><p>Ordinary end</p>` },
      ],
      settings: { markAsReadDelay: -1, externalContentPolicy: 'allow' },
    });
    const { page } = run;
    try {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
      const viewport = await page.evaluate(() => window.innerHeight);
      for (const [name, , marker] of FOLLOWERS) {
        await openMessage(page, `Follows its frame: ${name}`, marker);
        // Given 5 s to settle (a growth of 1.1× per frame would be millions of pixels by then)...
        await page.waitForTimeout(5_000);
        const settled = await frameOf(page, marker);
        assert.ok(settled.height > 0 && settled.height < viewport * 40, `${name}: the frame is ${settled.height} px high`);
        // ...then nothing is laid out any more while nobody touches the window.
        const before = await layouts();
        await page.waitForTimeout(2_000);
        const later = await frameOf(page, marker);
        assert.equal(later.height, settled.height, `${name}: the frame still changes height`);
        assert.ok((await layouts()) - before <= 2, `${name}: ${(await layouts()) - before} layouts in 2 s of idling`);
        // Whatever does not fit is reached by scrolling the frame.
        assert.equal(later.overflowY, 'auto', `${name}: the rest of the mail cannot be scrolled to`);
      }
      await shot(page, 'frame-follows-its-height');

      await openMessage(page, 'An ordinary tall mail', 'Ordinary start');
      await waitFor(async () => services.listener.requests.some((r) => r.endsWith('/img/tall.svg')), { what: 'the image requested' });
      await waitFor(
        async () => {
          const f = await frameOf(page, 'Ordinary start');
          return f && f.height > 120 * 20 && Math.abs(f.height - f.scrollHeight) <= 1;
        },
        { what: 'the ordinary mail shown whole, image included' },
      );
      assert.equal((await frameOf(page, 'Ordinary start')).overflowY, '', 'an ordinary mail does not scroll inside its frame');
      await shot(page, 'frame-ordinary-tall');
    } finally {
      await run.stop();
    }
  });
});
