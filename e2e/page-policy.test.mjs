// The app page's Content-Security-Policy in the real window: an inline script, eval, a script
// from another origin, speculation rules and frames of another origin do nothing
// and send nothing, while the app itself (HeroUI, its fonts, the daemon, the mail frame with its
// own policy and the images it is allowed to show) works as before.
/* global window, document, getComputedStyle */
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PAGE_URL, waitFor } from './harness.mjs';
import { openMessage, readingServices, shot, startReadingApp } from './reading-fixture.mjs';

const services = readingServices();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('the app page policy', () => {
  test('foreign and inline code does nothing; the app, its frame and allowed images still work', { timeout: 300_000 }, async () => {
    const photo = `<table width="100%"><tr><td><h2>Policy photos</h2><p>Pictures under the policy:</p><img src="${services.listener.origin}/img/policy.svg" width="240" height="120" alt="policy"></td></tr></table>`;
    const run = await startReadingApp(services.identity, { extra: [{ subject: 'Policy photos', html: photo, from: { name: 'Hana Seo', address: 'hana@example.test' } }] });
    const { page } = run;
    try {
      await page.evaluate(() => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
      });

      // The app works: its list (HeroUI components with their styles), its font, the mail frame
      // and, once allowed, the images of the message.
      await openMessage(page, 'Policy photos', 'Pictures under the policy');
      const looks = await page.evaluate(() => {
        const button = document.querySelector('[data-email-viewer] header button[aria-label="답장"]');
        return {
          buttonRadius: button ? getComputedStyle(button).borderRadius : null,
          font: getComputedStyle(document.body).fontFamily,
          fontsReady: document.fonts.status,
        };
      });
      assert.notEqual(looks.buttonRadius, null, 'the viewer shows its HeroUI buttons');
      assert.notEqual(looks.buttonRadius, '0px', 'HeroUI styles apply');
      assert.match(looks.font, /system-ui/);
      assert.equal(looks.fontsReady, 'loaded');
      services.listener.clear();
      await page.getByRole('button', { name: '이미지 표시' }).click();
      await waitFor(() => services.listener.requests.includes('/img/policy.svg'), { what: 'the allowed image' });
      await waitFor(
        () => page.frameLocator('[data-email-viewer] iframe[data-mail-frame]').locator('img').evaluateAll((imgs) => imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)),
        { what: 'the image painted in the mail frame' },
      );
      assert.deepEqual(await page.evaluate(() => window.__violations), [], 'the app itself breaks no rule of its policy');
      await shot(page, 'policy-app-works-light');

      // Foreign and inline code.
      services.listener.clear();
      await page.evaluate((origin) => {
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.head.append(inline);
        const remote = document.createElement('script');
        remote.src = `${origin}/x.js`;
        document.head.append(remote);
        const rules = document.createElement('script');
        rules.type = 'speculationrules';
        rules.textContent = JSON.stringify({
          prefetch: [{ source: 'list', urls: [`${origin}/spec-prefetch`] }],
          prerender: [{ source: 'list', urls: [`${origin}/spec-prerender`, '/index.html?prerender'] }],
        });
        document.head.append(rules);
        const frame = document.createElement('iframe');
        frame.src = `${origin}/frame`;
        document.body.append(frame);
        // Code run by the debugging protocol may always eval; the page's own tasks may not.
        setTimeout(() => {
          try {
            window.__evaluated = eval('"eval ran"');
          } catch (error) {
            window.__evaluated = error.name;
          }
          try {
            window.__made = new Function('return "function ran"')();
          } catch (error) {
            window.__made = error.name;
          }
        }, 0);
        setTimeout('window.__timerRan = true', 0);
      }, services.listener.origin);
      await sleep(2500);
      assert.deepEqual(await page.evaluate(() => [window.__evaluated, window.__made, window.__timerRan]), ['EvalError', 'EvalError', undefined]);
      assert.deepEqual(await page.evaluate(() => [window.__inlineRan, window.__remoteRan]), [undefined, undefined]);
      assert.deepEqual(services.listener.requests, [], 'nothing was fetched from the other origin');
      assert.equal(page.url(), PAGE_URL);
      const blocked = await page.evaluate(() => window.__violations);
      for (const directive of ['script-src-elem', 'script-src']) assert.ok(blocked.some((v) => v.startsWith(directive)), `${directive} in ${blocked}`);

      // And the app goes on: the next message opens in its frame.
      await page.evaluate(() => document.querySelectorAll('body > iframe').forEach((f) => f.remove()));
      await openMessage(page, 'Links for the reading group', 'Here are the links');
      assert.equal((await run.app.invoke('gui_api_base')).ok, true);
    } finally {
      await run.stop();
    }
  });
});
