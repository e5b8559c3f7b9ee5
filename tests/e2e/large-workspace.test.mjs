// A workspace of 10,000 actions in the real app: the list draws only the rows
// near its view, yet every row is reachable, keeps its place in the list for a
// screen reader (position and set size), keeps the keyboard's row and its
// unsaved title while scrolled away, brings a new action into view, and edits
// the last row as it would the first; the edit is on disk after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, inPage, launchApp, sleep, sqlite3, waitFor, workspaceDatabase } from './harness.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const WORKSPACE = 'big';
const ACTIONS = 10_000;
// Keys as WebDriver types them.
const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const CTRL = '\uE009';
const RELEASE = '\uE000';
const LAST = `Action ${ACTIONS}`;
const RENAMED = 'The last one, renamed';

const catalog = {
  version: 1,
  active: WORKSPACE,
  workspaces: { [WORKSPACE]: { name: 'Big', vault: { syncIntent: 'off' }, initialization: { state: 'ready' } } },
};

// Rows as a screen reader meets them: label, position and set size, in document order.
const drawnRows = (app) =>
  app.execute(`return [...document.querySelectorAll('.actions__list > li')].map((li) => ({
    title: li.querySelector('.action__title').value,
    position: Number(li.getAttribute('aria-posinset')),
    size: Number(li.getAttribute('aria-setsize')),
  }))`);
const scrollList = (app, where) =>
  app.execute(`const list = document.querySelector('.actions__scroller'); list.scrollTop = arguments[0] === 'end' ? list.scrollHeight : 0;`, where);
// Whether the row of that title lies wholly inside the list's visible box.
const inView = (app, title) =>
  app.execute(
    `const input = [...document.querySelectorAll('.action__title')].find((field) => field.value === arguments[0]);
     if (input === undefined) return false;
     const row = input.getBoundingClientRect();
     const box = document.querySelector('.actions__scroller').getBoundingClientRect();
     return row.top >= box.top && row.bottom <= box.bottom;`,
    title,
  );
const storedAction = (paths, id) =>
  JSON.parse(
    sqlite3(workspaceDatabase(paths, WORKSPACE), `SELECT value FROM workspace_flat_entries WHERE bucket = 'records' AND key = 'actions/${id}'`)[0]
      .value,
  );

async function openBig(app) {
  await app.execute(`localStorage.setItem(arguments[0], arguments[1])`, CATALOG_KEY, JSON.stringify(catalog));
  await app.reload();
  await waitFor(async () => (await drawnRows(app)).length > 0, { what: 'the first rows', timeout: 60_000 });
}

test('10,000 actions: the list draws the rows in view, edits the last one, and keeps the edit across a restart', async () => {
  const paths = freshHome();
  const first = await launchApp({ paths });
  let lastId;
  try {
    await first.setScriptTimeout(120_000);
    lastId = await inPage(
      first,
      `const [count] = arguments;
       const records = {};
       for (let i = 0; i < count; i++) {
         const id = 'big-' + String(i).padStart(5, '0');
         records['actions/' + id] = { id, title: 'Action ' + (i + 1), done: false, sort_order: i };
       }
       const session = await h.engineSession();
       await session.seedWorkspace(arguments[1], { initialized: true, records });
       return 'big-' + String(count - 1).padStart(5, '0');`,
      ACTIONS,
      WORKSPACE,
    );
    await openBig(first);
    await sleep(300);
    const top = await drawnRows(first);
    assert.ok(top.length < 100, `${top.length} rows drawn of ${ACTIONS}`);
    assert.deepEqual(top[0], { title: 'Action 1', position: 1, size: ACTIONS });
    assert.ok(
      top.every((row, i) => row.size === ACTIONS && (i === 0 || row.position === top[i - 1].position + 1)),
      'rows follow one another in list order',
    );
    await first.screenshot('large-workspace-top');

    // The keyboard's row keeps its unsaved title while the list scrolls away from it.
    await first.type('[aria-label="Title of Action 1"]', ' (draft)');
    await scrollList(first, 'end');
    await waitFor(async () => (await drawnRows(first)).some((row) => row.position === ACTIONS), { what: 'the last row' });
    assert.deepEqual(
      await first.execute(`return [document.activeElement.value, document.activeElement.closest('li').getAttribute('aria-posinset')]`),
      ['Action 1 (draft)', '1'],
    );
    await first.type('[aria-label="Title of Action 1"]', ESCAPE);
    await first.screenshot('large-workspace-scrolled-to-the-end');

    // The last action renamed and ticked as the user does it, then the tick undone.
    await first.clear(`[aria-label="Title of ${LAST}"]`);
    await first.type(`[aria-label="Title of ${LAST}"]`, `${RENAMED}${ENTER}`);
    await first.click(`[aria-label="Done: ${RENAMED}"]`);
    await waitFor(() => first.execute(`return document.querySelector(arguments[0]).checked`, `[aria-label="Done: ${RENAMED}"]`), {
      what: 'the tick',
    });
    await first.type(`[aria-label="Done: ${RENAMED}"]`, `${CTRL}z${RELEASE}`);
    await waitFor(async () => !(await first.execute(`return document.querySelector(arguments[0]).checked`, `[aria-label="Done: ${RENAMED}"]`)), {
      what: 'the tick undone',
    });
    assert.equal(
      await first.execute(`return document.querySelector('[aria-label="Title of Action 1"]')?.value ?? null`),
      null,
      'the first row is no longer drawn',
    );

    // A new action typed at the top is brought into view, wherever the list was.
    await first.type('.actions__new', `Brand new${ENTER}`);
    await waitFor(() => inView(first, 'Brand new'), { what: 'the new action in view' });
    await waitFor(() => first.execute(`return !Object.keys(localStorage).some((key) => key.startsWith('kest.flat-v1.journal.${WORKSPACE}.'))`), {
      what: 'the writes to land',
    });
  } finally {
    await first.close();
  }
  assert.deepEqual((({ title, done }) => ({ title, done }))(storedAction(paths, lastId)), { title: RENAMED, done: false });

  const second = await launchApp({ paths });
  try {
    await waitFor(async () => (await drawnRows(second)).length > 0, { what: 'the rows after the restart', timeout: 60_000 });
    assert.equal((await drawnRows(second))[0].size, ACTIONS + 1);
    await scrollList(second, 'end');
    await waitFor(() => inView(second, RENAMED), { what: 'the renamed action at the end' });
    // Dark, at the top and at the end.
    await second.execute(`localStorage.setItem('appearance.local', 'dark')`);
    await second.reload();
    await waitFor(async () => (await drawnRows(second)).length > 0, { what: 'the rows in the dark theme', timeout: 60_000 });
    assert.equal(await second.execute('return document.documentElement.dataset.theme'), 'dark');
    await sleep(300);
    await second.screenshot('large-workspace-top-dark');
    await scrollList(second, 'end');
    await waitFor(() => inView(second, RENAMED), { what: 'the renamed action at the end, dark' });
    await sleep(300);
    await second.screenshot('large-workspace-scrolled-to-the-end-dark');
  } finally {
    await second.quit();
  }
});
