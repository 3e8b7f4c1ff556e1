// The import offer's "Choose folder": a native folder chooser that says what it asks for and
// stays above the app's window; cancelling it leaves the dialog as it was and asks nothing else.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  By, closeWithKey, desktopScreenshot, makeProfile, missingPieces, ownerOf, shownWindows, startApp,
  startFakeServices, waitForElement,
} from '../lib/harness.mjs';
import { click } from '../lib/pages.mjs';

const skip = missingPieces([
  { what: 'import dialog', file: 'web/js/storage.js', contains: ['pickDirectory'] },
  { what: 'folder picker command', file: 'src/lib.cpp', contains: ['"storage_pick_install_dir"'] },
]);

const shots = 'folder-chooser';
const MAIN_TITLE = 'Velkapp v1.5.0';
const CHOOSER_TITLE = 'Select installation folder';

// Whether the page shows one of the web view's own prompts (a prompt blocks every script).
async function promptShown(driver) {
  try {
    await driver.switchTo().alert();
    return true;
  } catch {
    return false;
  }
}

describe('the folder chooser of the import offer', () => {
  let fake;
  let profile;
  before(async () => {
    fake = await startFakeServices();
    profile = makeProfile('folder-chooser');
  });
  after(async () => {
    await fake?.stop();
    profile?.remove();
  });

  test('is titled, stays above the main window, and a cancel asks nothing more', { skip }, async () => {
    const app = await startApp(profile, fake);
    const { driver } = app;
    try {
      await waitForElement(driver, '.storage-overlay .storage-dialog', 'import offer');
      const input = await driver.findElement(By.css('.storage-control-row input'));
      const typed = await input.getAttribute('value');
      const [main] = await shownWindows(app.pid, MAIN_TITLE);

      await click(driver, '.storage-control-row .btn');
      const [chooser] = await shownWindows(app.pid, CHOOSER_TITLE);
      assert.equal(await ownerOf(chooser), main, 'the chooser belongs to the main window');
      await desktopScreenshot(shots, 'chooser-open');

      await closeWithKey(app.pid, CHOOSER_TITLE, chooser, 'Escape');

      // The same helper again, its answer awaited: it settles with no choice and no prompt. A
      // prompt after the first cancel would have blocked this script as well.
      const again = driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        import('./js/util.js')
          .then((util) => util.pickDirectory({ defaultPath: null }))
          .then((chosen) => done({ chosen }), (error) => done({ error: String(error) }));`);
      const [second] = await shownWindows(app.pid, CHOOSER_TITLE);
      await closeWithKey(app.pid, CHOOSER_TITLE, second, 'Escape');
      assert.deepEqual(await again, { chosen: null });
      assert.equal(await promptShown(driver), false, 'no prompt for a path after a cancel');

      assert.equal(await input.getAttribute('value'), typed, 'the folder field is unchanged');
      assert.equal(await driver.executeScript('return !!document.querySelector(".storage-overlay")'), true,
        'the import dialog is still open');
      await desktopScreenshot(shots, 'after-cancel');
    } finally {
      await app.quit();
    }
  });
});
