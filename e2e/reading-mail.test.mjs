// Reading mail in the real window against the sandbox daemon: the hostile-mail corpus (nothing
// loads while blocked, nothing runs, nothing restyles the app), the viewer's roads, the context
// menu and batch actions, the 5,000-message label, the conversation view on a narrow window,
// and screenshots (light, dark, narrow) under build/e2e-screenshots/.
/* global window, document, getComputedStyle, requestAnimationFrame */
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { hostileCorpus } from './hostile-corpus.mjs';
import { applySettings, clickRow, openMessage, readingServices, setWindowSize, shot, startReadingApp, waitForFrame } from './reading-fixture.mjs';

const services = readingServices();

/** What the app's own layout looks like: a reference element's box and colours, and what is on top of it. */
const layoutReference = (page) =>
  page.evaluate(() => {
    const heading = document.querySelector('section[aria-label="메일 목록"] h2');
    const box = heading.getBoundingClientRect();
    const hit = document.elementFromPoint(box.x + 4, box.y + box.height / 2);
    const reply = document.querySelector('[data-email-viewer] header button[aria-label="답장"]');
    const replyBox = reply?.getBoundingClientRect();
    const replyHit = replyBox ? document.elementFromPoint(replyBox.x + replyBox.width / 2, replyBox.y + replyBox.height / 2) : null;
    return {
      box: [box.x, box.y, box.width, box.height].map(Math.round),
      color: getComputedStyle(heading).color,
      font: getComputedStyle(heading).fontSize,
      background: getComputedStyle(document.body).backgroundColor,
      headingOnTop: heading.contains(hit),
      replyOnTop: reply ? reply.contains(replyHit) : null,
    };
  });

/** Whether anything set the probe, in the app or in any mail frame. */
const probe = (page) =>
  page.evaluate(() => {
    const found = [window.__pavoProbe];
    for (const frame of document.querySelectorAll('iframe')) {
      try {
        found.push(frame.contentWindow.__pavoProbe);
      } catch {
        found.push('unreadable frame');
      }
    }
    return found.filter((v) => v !== undefined);
  });

describe('the hostile-mail corpus', () => {
  test('with "block" and "ask" nothing loads, runs or restyles the app; "allow" and "이미지 표시" load images', { timeout: 600_000 }, async () => {
    const corpus = hostileCorpus(services.listener.origin);
    assert.ok(corpus.length >= 40);
    const run = await startReadingApp(services.identity, {
      extra: corpus.map(({ subject, html, text }) => ({ subject, html, text })),
      settings: { externalContentPolicy: 'block', emailsPerPage: 100, markAsReadDelay: -1 },
    });
    const { page } = run;
    try {
      for (const policy of ['block', 'ask']) {
        if (policy === 'ask') await applySettings(page, { externalContentPolicy: 'ask' });
        services.listener.clear();
        await openMessage(page, corpus[0].subject, corpus[0].marker);
        const reference = await layoutReference(page);
        assert.equal(reference.headingOnTop, true);
        for (const c of corpus) {
          await openMessage(page, c.subject, c.marker);
          await page.waitForTimeout(120);
          assert.deepEqual(services.listener.requests, [], `${policy}: ${c.subject} reached the listener`);
          assert.deepEqual(await probe(page), [], `${policy}: ${c.subject} ran a script`);
          assert.deepEqual(await layoutReference(page), reference, `${policy}: ${c.subject} changed the app's layout`);
        }
        if (policy === 'ask') {
          await openMessage(page, corpus[0].subject, corpus[0].marker);
          assert.equal(await page.getByRole('button', { name: '이미지 표시' }).count(), 1);
        }
      }

      // A click on a link in a message opens nothing, and key presses in the frame reach the app.
      const text = corpus.find((c) => c.group === 'text');
      await openMessage(page, text.subject, text.marker);
      const frame = page.frameLocator('[data-email-viewer] iframe[data-mail-frame]');
      assert.match(await frame.locator('.email-content-text').innerText(), /Please read http:\/\/127\.0\.0\.1:\d+\/load\/text-link"onmouseover=/);
      assert.deepEqual(await frame.locator('a').evaluate((a) => a.getAttributeNames().sort()), ['href', 'rel', 'target']);
      await frame.locator('a').click();
      await page.waitForTimeout(300);
      assert.equal(page.url(), 'http://pavo.localhost/index.html');
      assert.deepEqual(services.listener.requests, []);
      await frame.locator('.email-content-text').click({ position: { x: 5, y: 5 } });
      const next = corpus[corpus.indexOf(text) - 1];
      await page.keyboard.press('k');
      await page.locator('[data-email-viewer] h1', { hasText: next.subject }).waitFor();

      // "이미지 표시" loads the images of this message.
      const image = corpus[0];
      await openMessage(page, image.subject, image.marker);
      await page.getByRole('button', { name: '이미지 표시' }).click();
      await waitFor(() => services.listener.requests.includes('/load/img'), { what: 'the image after 이미지 표시' });
      await openMessage(page, corpus[1].subject, corpus[1].marker);
      services.listener.clear();
      await openMessage(page, image.subject, image.marker);
      await page.waitForTimeout(300);
      assert.deepEqual(services.listener.requests, [], 'another message blocks again');

      // The body is written into its frame by the app: written anew in the same frame when the
      // system's colours change while it is shown, and again when its frame is moved in the page.
      // Blocked both times; "이미지 표시" still loads the images.
      await applySettings(page, { externalContentPolicy: 'ask' }, 'system');
      await page.emulateMedia({ colorScheme: 'light' });
      await openMessage(page, image.subject, image.marker);
      services.listener.clear();
      const frameState = () =>
        page.evaluate((m) => {
          const frame = document.querySelector('[data-email-viewer] iframe[data-mail-frame]');
          const doc = frame.contentDocument;
          return { theme: doc.documentElement.className, body: doc.documentElement.outerHTML.includes(m), height: frame.getBoundingClientRect().height > 0 };
        }, image.marker);
      await page.emulateMedia({ colorScheme: 'dark' });
      await waitFor(async () => (await frameState()).theme === 'dark', { what: 'the frame in the dark theme' });
      await page.evaluate(() => {
        const frame = document.querySelector('[data-email-viewer] iframe[data-mail-frame]');
        frame.parentNode.append(frame);
      });
      await waitForFrame(page, image.marker);
      await waitFor(async () => (await frameState()).height, { what: 'the moved frame sized again' });
      assert.deepEqual(await frameState(), { theme: 'dark', body: true, height: true });
      await page.waitForTimeout(300);
      assert.deepEqual(services.listener.requests, [], 'a document written again loads nothing while blocked');
      assert.deepEqual(await probe(page), []);
      await page.getByRole('button', { name: '이미지 표시' }).click();
      await waitFor(() => services.listener.requests.includes('/load/img'), { what: 'the image after 이미지 표시 in the dark theme' });
      await page.emulateMedia({ colorScheme: null });

      await applySettings(page, { externalContentPolicy: 'allow' });
      // Allowing remote content allows images, styles and fonts: never a prefetch, a preload or
      // speculation of another address.
      const hints = corpus.find((c) => c.name.startsWith('resource hints'));
      services.listener.clear();
      await openMessage(page, hints.subject, hints.marker);
      await page.waitForTimeout(500);
      assert.deepEqual(services.listener.requests, [], 'allow: a resource hint reached the listener');
      services.listener.clear();
      await openMessage(page, image.subject, image.marker);
      await waitFor(() => services.listener.requests.includes('/load/img'), { what: 'the image with "allow"' });
      assert.deepEqual(await probe(page), []);
    } catch (error) {
      await shot(page, 'failure-corpus').catch(() => {});
      throw error;
    } finally {
      await run.stop();
    }
  });
});

describe('a mail whose only remote content is a style sheet import', () => {
  // The browser's own style-sheet parser drops @import rules, so nothing of the import is left to
  // find in the parsed sheet: the offer must come from the mail's text.
  test('with "ask" offers "이미지 표시", loads nothing until then, and the button loads the import', { timeout: 300_000 }, async () => {
    const imports = [
      { subject: 'Import by url()', marker: 'Styled by url import', css: `@import url("${services.listener.origin}/load/only-import-url");` },
      { subject: 'Import by string', marker: 'Styled by string import', css: `@import '${services.listener.origin}/load/only-import-string';` },
    ];
    const run = await startReadingApp(services.identity, {
      extra: imports.map(({ subject, marker, css }) => ({ subject, html: `<style>${css}</style><table><tr><td>${marker}</td></tr></table>`, text: marker })),
      settings: { externalContentPolicy: 'ask', markAsReadDelay: -1 },
    });
    const { page } = run;
    try {
      for (const [i, mail] of imports.entries()) {
        services.listener.clear();
        await openMessage(page, mail.subject, mail.marker);
        await page.waitForTimeout(200);
        assert.deepEqual(services.listener.requests, [], `${mail.subject}: loaded while blocked`);
        assert.equal(await page.getByRole('button', { name: '이미지 표시' }).count(), 1, `${mail.subject}: the bar`);
        if (i === 0) await shot(page, 'viewer-import-blocked-light');
        await page.getByRole('button', { name: '이미지 표시' }).click();
        const wanted = mail.css.match(/\/load\/[a-z-]+/)[0];
        await waitFor(() => services.listener.requests.includes(wanted), { what: `${mail.subject}: the import after "이미지 표시"` });
      }
    } finally {
      await run.stop();
    }
  });
});

/** A GET on the daemon with the page's own session token. */
async function daemonGet(app, requestPath) {
  const token = (await readFile(path.join(app.sandbox.root, 'gui-session'), 'utf8')).trim();
  const reply = await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}${requestPath}`, { headers: { 'X-Mail-Gui-Session': token } });
  return reply.json();
}

describe('reading', () => {
  test('viewer, context menu, batch actions, conversation view and screenshots', { timeout: 600_000 }, async () => {
    const photo = `<table width="100%"><tr><td><h2>Photo report</h2><p>Pictures from the trip:</p><img src="${services.listener.origin}/img/one.svg" width="240" height="120" alt="one"><img src="${services.listener.origin}/img/two.svg" width="240" height="120" alt="two"><p style="color:#555">Sent from the test services.listener.</p></td></tr></table>`;
    const extra = [
      { subject: 'Photo report', html: photo, from: { name: 'Hana Seo', address: 'hana@example.test' } },
      {
        subject: 'Team update',
        text: 'Hello team,\nthe release is on Friday.\nThanks!',
        from: { name: 'Jun Park', address: 'jun@example.test' },
        to: [{ name: 'PAVO Sandbox', address: 'pavo.sandbox@gmail.com' }, { name: 'Mina', address: 'mina@example.test' }, { name: 'Leo', address: 'leo@example.test' }],
      },
      { subject: 'Batch one', text: 'one', from: { name: 'Batch', address: 'batch@example.test' } },
      { subject: 'Batch two', text: 'two', from: { name: 'Batch', address: 'batch@example.test' } },
      { subject: 'Batch three', text: 'three', from: { name: 'Batch', address: 'batch@example.test' } },
    ];
    const run = await startReadingApp(services.identity, { extra, settings: { markAsReadDelay: -1 } });
    const { page, app } = run;
    try {
      await shot(page, 'list-light');

      // Plain text reads in full.
      await openMessage(page, 'Links for the reading group', 'Here are the links');
      await waitForFrame(page, 'Mail me at dana@example.org');
      const body = await page.frameLocator('[data-email-viewer] iframe[data-mail-frame]').locator('.email-content-text').innerText();
      assert.match(body, /Here are the links for next week:[\s\S]*Mail me at dana@example\.org with questions\.\s*Dana/);
      // Its text can be selected like any text of the window.
      const text = page.frameLocator('[data-email-viewer] iframe[data-mail-frame]').locator('.email-content-text');
      await text.selectText();
      assert.match(await text.evaluate((el) => el.ownerDocument.getSelection().toString()), /Mail me at dana@example\.org/);
      await shot(page, 'viewer-plain-text-light');

      // The seeded newsletter, blocked; its unsubscribe link.
      services.listener.clear();
      await openMessage(page, 'This week in open-source mail', 'This week in open-source mail');
      assert.equal(await page.getByRole('link', { name: '수신거부' }).getAttribute('href'), 'https://example.com/unsubscribe?u=42');
      assert.equal(await page.getByRole('button', { name: '이미지 표시' }).count(), 1);
      await shot(page, 'viewer-newsletter-blocked-light');

      // Images from the loopback listener, blocked and then allowed.
      await openMessage(page, 'Photo report', 'Pictures from the trip');
      await page.waitForTimeout(200);
      assert.deepEqual(services.listener.requests, []);
      await shot(page, 'viewer-images-blocked-light');
      await page.getByRole('button', { name: '이미지 표시' }).click();
      await waitFor(() => services.listener.requests.filter((r) => r.startsWith('/img/')).length === 2, { what: 'both images' });
      await waitFor(() => page.frameLocator('[data-email-viewer] iframe[data-mail-frame]').locator('img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)), { what: 'images painted' });
      await shot(page, 'viewer-images-allowed-light');

      // Three recipients: two shown and "+1 more", which opens the details.
      await openMessage(page, 'Team update', 'the release is on Friday');
      assert.match(await page.locator('[data-email-viewer]').innerText(), /받는 사람: PAVO Sandbox, Mina/);
      await page.getByRole('button', { name: '+1 more' }).click();
      await page.getByRole('region', { name: 'Technical Details' }).waitFor();
      assert.match(await page.getByRole('region', { name: 'Technical Details' }).innerText(), /Message-ID: <corpus-\d+@example\.test>/);

      // An attachment downloads through the daemon; the download notice's event tells the outcome.
      await page.evaluate(() => {
        window.__attachments = [];
        window.addEventListener('pavo-mail:attachment', (e) => window.__attachments.push(e.detail));
      });
      await clickRow(page, 'Launch plan for Thursday');
      await page.locator('[data-email-viewer] h1', { hasText: 'Re: Launch plan for Thursday' }).waitFor();
      await page.getByRole('button', { name: /launch-slides\.txt/ }).click();
      const [event] = await waitFor(() => page.evaluate(() => (window.__attachments.length ? window.__attachments : null)), { what: 'the attachment event' });
      assert.equal(event.ok, true);
      assert.equal(event.filename, 'launch-slides.txt');
      assert.ok(existsSync(event.path), event.path);

      // Source view and copy.
      await page.evaluate(() => {
        window.__copied = [];
        navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
      });
      await page.getByRole('button', { name: 'More actions', exact: true }).hover();
      await page.getByRole('menuitem', { name: '원본 보기' }).click();
      const dialog = page.getByRole('dialog', { name: '메일 원본' });
      const source = await dialog.locator('[data-mail-source]').textContent();
      assert.match(source, /^=== EMAIL HEADERS ===\n\nMessage-ID: /);
      assert.match(source, /=== ATTACHMENTS ===\n\n\[1\] launch-slides\.txt\n/);
      await dialog.getByRole('button', { name: '클립보드에 복사' }).click();
      assert.deepEqual(await waitFor(() => page.evaluate(() => (window.__copied.length ? window.__copied : null)), { what: 'the copied source' }), [source]);
      await page.mouse.click(5, 5);
      await dialog.waitFor({ state: 'detached' });

      // Thread expansion, and a reply from the context menu of one of its messages.
      const expanded = page.locator('[data-thread-id] [role="option"]');
      await waitFor(async () => (await expanded.count()) >= 4, { what: 'the expanded thread' });
      await expanded.nth(2).click({ button: 'right' });
      await page.getByRole('menu').first().waitFor();
      await shot(page, 'context-menu-light');
      await page.getByRole('menuitem', { name: '답장', exact: true }).click();
      await page.locator('.fixed.inset-0.z-50').first().waitFor();
      await page.keyboard.press('Escape');
      await page.reload();
      await page.locator('[data-email-list-scroll] [role="option"]').first().waitFor();

      // Right-click delete deletes the right-clicked message, not the shown one.
      await openMessage(page, 'Team update', 'the release is on Friday');
      await clickRow(page, 'Your receipt #20931', { button: 'right' });
      await page.getByRole('menuitem', { name: '삭제' }).click();
      await waitFor(async () => (await page.locator('[data-email-list-scroll] [role="option"]', { hasText: 'Your receipt #20931' }).count()) === 0, { what: 'the deleted row to go' });
      const inbox = await daemonGet(app, '/v1/messages?folder=INBOX&limit=200');
      assert.equal(inbox.messages.some((m) => m.subject === 'Your receipt #20931'), false);
      assert.equal(inbox.messages.some((m) => m.subject === 'Team update'), true);

      // Select three with Ctrl-click and mark them read from the batch bar.
      for (const subject of ['Batch one', 'Batch two', 'Batch three']) await clickRow(page, subject, { modifiers: ['Control'] });
      await page.getByText('3통 선택').waitFor();
      await page.getByRole('toolbar', { name: '3통 선택' }).getByRole('button', { name: '읽음', exact: true }).click();
      await waitFor(async () => {
        const list = await daemonGet(app, '/v1/messages?folder=INBOX&limit=200');
        return list.messages.filter((m) => m.subject.startsWith('Batch ')).every((m) => m.keywords.$seen === true);
      }, { what: 'the three marked read' });

      // Dark theme.
      await applySettings(page, {}, 'dark');
      await shot(page, 'list-dark');
      await openMessage(page, 'This week in open-source mail', 'This week in open-source mail');
      await shot(page, 'viewer-newsletter-blocked-dark');
      await openMessage(page, 'Links for the reading group', 'Here are the links');
      await shot(page, 'viewer-plain-text-dark');
      await openMessage(page, 'Photo report', 'Pictures from the trip');
      await shot(page, 'viewer-images-blocked-dark');
      await page.getByRole('button', { name: '이미지 표시' }).click();
      await page.waitForTimeout(400);
      await shot(page, 'viewer-images-allowed-dark');
      await clickRow(page, 'Team update', { button: 'right' });
      await shot(page, 'context-menu-dark');
      await page.keyboard.press('Escape');

      // A narrow window shows the conversation view.
      await setWindowSize(page, 520, 760);
      await clickRow(page, 'Launch plan for Thursday');
      await waitFor(async () => (await page.locator('article[data-conversation-card]').count()) === 3, { what: 'three cards' });
      assert.match(await page.locator('article[data-conversation-card]').nth(2).innerText(), /Alice Park/);
      await shot(page, 'conversation-dark');
      await applySettings(page, {}, 'light');
      await clickRow(page, 'Launch plan for Thursday');
      await waitFor(async () => (await page.locator('article[data-conversation-card]').count()) === 3, { what: 'three cards' });
      await shot(page, 'conversation-light');
    } catch (error) {
      await shot(page, 'failure-reading').catch(() => {});
      throw error;
    } finally {
      await run.stop();
    }
  });
});

describe('the 5,000-message label', () => {
  test('scrolls to its end through loading more: every message listed once, rows mounted bounded', { timeout: 600_000 }, async () => {
    const run = await startReadingApp(services.identity, { settings: { emailsPerPage: 100, showPreview: true } });
    const { page } = run;
    try {
      await page.locator('[data-mailbox-id]', { hasText: 'Notifications' }).last().locator('button').first().click();
      await page.locator('[data-email-list-scroll] [role="option"]', { hasText: 'Build #5000 passed' }).waitFor();
      const seen = new Set();
      let maxMounted = 0;
      for (let step = 0; step < 20_000; step += 1) {
        const state = await page.evaluate(async () => {
          // Read the rows only once the list has drawn the last scroll position.
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const box = document.querySelector('[data-email-list-scroll]');
          const rows = [...box.querySelectorAll('[role="option"]')];
          const subjects = rows.map((r) => r.querySelector('[data-row-subject]')?.textContent ?? r.textContent);
          const end = box.querySelector('[data-list-end]')?.textContent ?? null;
          const before = box.scrollTop;
          box.scrollBy(0, Math.max(200, box.clientHeight - 250));
          return { subjects, mounted: rows.length, end, moved: box.scrollTop !== before };
        });
        state.subjects.forEach((s) => seen.add(s));
        maxMounted = Math.max(maxMounted, state.mounted);
        if (!state.moved && state.end === '더 이상 메일이 없습니다') break;
        await page.waitForTimeout(state.moved ? 16 : 100);
      }
      assert.equal(seen.size, 5000, 'every message listed once');
      assert.ok(maxMounted <= 150, `rows mounted: ${maxMounted}`);
      assert.match(await page.locator('section[aria-label="메일 목록"] h2').innerText(), /^5000 대화$/);
    } finally {
      await run.stop();
    }
  });
});
