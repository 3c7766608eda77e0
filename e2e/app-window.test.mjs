/* global document, window, MouseEvent */
// The window behaves like an application, not a browser: the browser's own shortcuts, links
// opened in other windows and pages opened without an opener leave only the app window (and
// send nothing), no browser bubble covers the app, and printing still works. Real pointer and
// key events come from xdotool on the test's X display.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { EXECUTABLE, PAGE_URL, launchApp, waitFor } from './harness.mjs';
import { captureScreen, crop, decodePng, difference, savePng } from './x11-screen.mjs';

const SCREENSHOTS = path.join(path.dirname(EXECUTABLE), 'e2e-screenshots');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString().trim();

describe('the app window is the only window', () => {
  let app;
  let cdp;
  let win;
  let listener;
  const hits = [];
  const created = [];
  const destroyed = new Set();

  /** The URLs of all page targets, in every browser context (incognito ones included). */
  async function pageUrls() {
    const { targetInfos } = await cdp.send('Target.getTargets');
    return targetInfos.filter((t) => t.type === 'page').map((t) => t.url);
  }

  /** Waits until the app page has been the only page for a while, then returns the pages. */
  async function settle() {
    let alone = 0;
    await waitFor(
      async () => {
        const urls = await pageUrls();
        alone = urls.length === 1 && urls[0] === PAGE_URL ? alone + 1 : 0;
        return alone >= 6;
      },
      { timeoutMs: 10_000, what: 'the app page to be the only page' },
    ).catch(() => {});
    return pageUrls();
  }

  /** The window's area on the screen (the app window has no frame of the browser's own). */
  async function windowArea() {
    const [x, y, width, height] = await app.page.evaluate(() => [window.screenX, window.screenY, window.innerWidth, window.innerHeight]);
    return { x, y, width, height };
  }

  // A caret or a small spinner may change between the two pictures; the browser's bubbles
  // differ in far more (the translate bubble in about 1,100, the password one in about 17,000).
  const BUBBLE_PIXELS = 400;

  /** What the screen shows over the window, against what the page itself draws there. */
  async function coverage(name) {
    const screen = captureScreen();
    const page = decodePng(await app.page.screenshot());
    await mkdir(SCREENSHOTS, { recursive: true });
    await savePng(path.join(SCREENSHOTS, `app-window-${name}.png`), screen);
    return difference(crop(screen, await windowArea()), page);
  }

  /** Waits (a little) for the app window to have the keyboard focus; true when it has. */
  async function focusReturns() {
    return waitFor(() => xdotool('getwindowfocus') === win, { timeoutMs: 5000, what: 'the focus' }).then(
      () => true,
      () => false,
    );
  }

  function focusWindow() {
    xdotool('windowfocus', '--sync', win);
  }

  before(async () => {
    listener = createServer((req, res) => {
      hits.push(req.url);
      res.end('elsewhere');
    });
    await new Promise((r) => listener.listen(0, '127.0.0.1', r));
    app = await launchApp();
    cdp = await app.browser.newBrowserCDPSession();
    cdp.on('Target.targetCreated', ({ targetInfo }) => {
      if (targetInfo.type === 'page' && targetInfo.url !== PAGE_URL) created.push(targetInfo);
    });
    cdp.on('Target.targetDestroyed', ({ targetId }) => destroyed.add(targetId));
    await cdp.send('Target.setDiscoverTargets', { discover: true });
    win = xdotool('search', '--onlyvisible', '--class', 'pavo-mail').split('\n')[0];
  });

  after(async () => {
    listener?.close();
    if (app) await app.close();
  });

  test('right after start the screen shows the page and no browser bubble over it', async () => {
    // The browser offers to translate a page in another language than its own (the app's is
    // Korean) a moment after it loads.
    await sleep(1500);
    const { count, box } = await coverage('start');
    assert.ok(count < BUBBLE_PIXELS, `something covers the app window: ${count} pixels in ${JSON.stringify(box)} (see ${SCREENSHOTS})`);
  });

  test('a password typed into a form and sent brings no offer to save it', async () => {
    await app.page.evaluate(() => {
      const form = document.createElement('form');
      form.id = 'pw-form';
      form.method = 'get';
      form.action = '/index.html';
      form.innerHTML =
        '<input name="user" autocomplete="username"><input type="password" name="pw" autocomplete="current-password"><button>Sign in</button>';
      document.body.prepend(form);
      form.querySelector('input').focus();
    });
    focusWindow();
    xdotool('type', '--delay', 15, 'someone@example.com');
    xdotool('key', 'Tab');
    xdotool('type', '--delay', 15, 'Secret-pass-123');
    xdotool('key', 'Return');
    await waitFor(() => app.page.url().includes('pw='), { what: 'the form to be sent' });
    await app.page.waitForLoadState('load');
    await sleep(1500);
    const { count, box } = await coverage('password');
    assert.ok(count < BUBBLE_PIXELS, `something covers the app window: ${count} pixels in ${JSON.stringify(box)}`);
    await app.page.goto(PAGE_URL);
  });

  test("the browser's window and page shortcuts leave only the app page, which keeps the focus", async () => {
    const before = created.length;
    for (const key of ['ctrl+n', 'ctrl+t', 'ctrl+shift+n', 'ctrl+shift+t', 'ctrl+h', 'ctrl+j', 'F12', 'ctrl+shift+i']) {
      focusWindow();
      xdotool('key', key);
      await sleep(300);
      assert.deepEqual(await settle(), [PAGE_URL], `after ${key}`);
      assert.ok(await focusReturns(), `the app window lost the focus after ${key}`);
    }
    // The shortcuts did open pages (new tab, history, downloads), and each is gone again.
    const opened = created.slice(before);
    assert.ok(opened.length >= 3, JSON.stringify(opened));
    for (const target of opened) assert.ok(destroyed.has(target.targetId), `${target.url} is still open`);
    assert.equal(app.page.url(), PAGE_URL);
    // Playwright, attached through the debugging port, sees the app page and nothing else.
    assert.deepEqual(
      app.browser.contexts().flatMap((context) => context.pages().map((page) => page.url())),
      [PAGE_URL],
    );

    // The page still takes keys (selecting, copying, cutting and pasting in fields) and commands.
    await app.page.evaluate(() => {
      for (const id of ['typed', 'pasted']) {
        const input = document.createElement('input');
        input.id = id;
        document.body.prepend(input);
      }
      document.getElementById('typed').focus();
    });
    xdotool('type', '--delay', 15, 'mail');
    xdotool('key', 'ctrl+a');
    xdotool('type', '--delay', 15, 'new text');
    xdotool('key', 'ctrl+a', 'ctrl+c');
    await app.page.focus('#pasted');
    xdotool('key', 'ctrl+v', 'ctrl+v');
    await app.page.focus('#typed');
    xdotool('key', 'ctrl+a', 'ctrl+x');
    assert.equal(await app.page.inputValue('#typed'), '');
    assert.equal(await app.page.inputValue('#pasted'), 'new textnew text');
    assert.equal((await app.invoke('gui_api_base')).ok, true);
    await app.page.evaluate(() => ['typed', 'pasted'].forEach((id) => document.getElementById(id).remove()));
  });

  test("Shift+Esc brings no task manager over the app, which keeps the focus", async () => {
    // The browser's task manager is a window of its own, not a page: looked for by its title.
    const taskManagers = () => {
      try {
        return xdotool('search', '--onlyvisible', '--name', 'Task Manager');
      } catch {
        return '';
      }
    };
    focusWindow();
    xdotool('key', 'shift+Escape');
    await sleep(1500);
    assert.equal(taskManagers(), '', 'a task manager window is open');
    assert.ok(await focusReturns(), 'the app window lost the focus after Shift+Esc');
    // With the focus in a frame that runs no script, as a mail body is shown.
    await app.page.evaluate(() => {
      const frame = document.createElement('iframe');
      frame.id = 'body-frame';
      frame.setAttribute('sandbox', 'allow-same-origin');
      frame.srcdoc = '<p style="font-size:40px;margin:0">a mail body to select</p>';
      frame.style.cssText = 'position:fixed;left:0;top:0;width:600px;height:200px;z-index:99999;background:#fff';
      document.body.append(frame);
    });
    await waitFor(() => app.page.evaluate(() => document.getElementById('body-frame').contentDocument?.body?.textContent.includes('mail body')), { what: 'the frame' });
    focusWindow();
    xdotool('mousemove', '--window', win, 60, 25, 'click', '--repeat', '2', '1');
    assert.equal(await app.page.evaluate(() => document.activeElement?.id), 'body-frame');
    xdotool('key', 'shift+Escape');
    await sleep(1500);
    assert.equal(taskManagers(), '', 'a task manager window is open over the frame');
    await app.page.evaluate(() => document.getElementById('body-frame').remove());
    assert.deepEqual(await settle(), [PAGE_URL]);
    assert.equal((await app.invoke('gui_api_base')).ok, true);
  });

  test('links opened in another window and pages opened without an opener send nothing', async () => {
    const other = `http://127.0.0.1:${listener.address().port}`;
    await app.page.evaluate((base) => {
      const layer = document.createElement('div');
      layer.id = 'links';
      layer.style.cssText = 'position:fixed;inset:0;z-index:99999;background:#fff';
      layer.innerHTML = `
        <a id="big" href="${base}/middle" style="position:absolute;inset:0 0 50% 0;background:#eef">middle-click me</a>
        <div id="plain" style="position:absolute;inset:50% 0 0 0">no link here</div>
        <map name="m"><area id="area" shape="rect" coords="0,0,10,10" href="${base}/area"></map>
        <img usemap="#m" width="10" height="10" alt="">
        <a id="blank" href="${base}/alt" target="_blank">blank</a>
        <form id="form" action="${base}/form" target="_blank"><input name="q" value="1"></form>`;
      document.body.append(layer);
    }, other);
    const { width, height } = await windowArea();
    focusWindow();
    // A real middle-click and a Ctrl-click on the link.
    xdotool('mousemove', '--window', win, Math.round(width / 2), Math.round(height / 4), 'click', '2');
    await sleep(300);
    xdotool('keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
    await sleep(300);
    // A user click anywhere, then the page's own attempts.
    xdotool('mousemove', '--window', win, Math.round(width / 2), Math.round((height * 3) / 4), 'click', '1');
    const attempts = await app.page.evaluate((base) => {
      const middle = (el) => el.dispatchEvent(new MouseEvent('click', { button: 1, bubbles: true, cancelable: true }));
      middle(document.getElementById('big'));
      middle(document.getElementById('area'));
      document.getElementById('blank').dispatchEvent(new MouseEvent('click', { button: 0, altKey: true, bubbles: true, cancelable: true }));
      const noopener = window.open(`${base}/noopener`, '_blank', 'noopener');
      const noreferrer = window.open(`${base}/noreferrer`, '_blank', 'noreferrer');
      document.getElementById('form').submit();
      return { noopener, noreferrer };
    }, other);
    assert.deepEqual(attempts, { noopener: null, noreferrer: null });
    await sleep(1000);
    assert.deepEqual(await settle(), [PAGE_URL]);
    await sleep(500);
    assert.deepEqual(hits, [], 'the other site was reached');
    assert.equal(app.page.url(), PAGE_URL);
    assert.ok(await focusReturns(), 'the app window lost the focus');
    await app.page.evaluate(() => document.getElementById('links').remove());
  });

  test('opening a local file leaves the app page in the window', async () => {
    const file = path.join(app.sandbox.home, 'letter.html');
    await writeFile(file, '<h1>a local file</h1>');
    const windowsBefore = xdotool('search', '--onlyvisible', '--name', '.').split('\n');
    focusWindow();
    xdotool('key', 'ctrl+o');
    await sleep(1500);
    const dialog = xdotool('search', '--onlyvisible', '--name', '.')
      .split('\n')
      .filter((id) => !windowsBefore.includes(id));
    if (dialog.length) {
      // The browser's file chooser: type the path and take it.
      xdotool('type', '--delay', 15, file);
      xdotool('key', 'Return');
      await sleep(1500);
    }
    // What opening the file would do to the window: a navigation to its file URL.
    await app.page.goto(`file://${file}`, { timeout: 5000 }).catch(() => {});
    assert.deepEqual(await settle(), [PAGE_URL]);
    assert.equal(app.page.url(), PAGE_URL);
    assert.equal(await app.page.locator('h1', { hasText: 'a local file' }).count(), 0);
    assert.equal((await app.invoke('gui_api_base')).ok, true);
  });

  test('printing opens the print preview and the app stays', async () => {
    for (const start of ['key', 'page']) {
      focusWindow();
      if (start === 'key') xdotool('key', 'ctrl+p');
      // window.print() returns only when the preview closes.
      else void app.page.evaluate(() => window.print()).catch(() => {});
      await waitFor(async () => (await pageUrls()).includes('chrome://print/'), { what: `the print preview (${start})` });
      await sleep(1000);
      assert.ok((await pageUrls()).includes('chrome://print/'), `the print preview closed by itself (${start})`);
      focusWindow();
      xdotool('key', 'Escape');
      assert.deepEqual(await settle(), [PAGE_URL]);
    }
    assert.equal((await app.invoke('gui_api_base')).ok, true);
  });
});
