// The "Manage till" panel: every guarded command of the till app, called
// through window.larkoShell.invoke and answered on screen as plain text.
import { agentPort } from './common.js';
import { ask } from './dialogs.js';

const NEEDS_APP = 'This needs the Larko Till app: this screen is open in a plain web browser.';

const when = (seconds) => (seconds ? new Date(seconds * 1000).toLocaleString() : 'an unknown time');

const SCREENS = {
  second: 'The customer display is on the second screen.',
  window: 'The customer display is open in a window.',
  closed: 'The customer display is closed.',
};

function describeScreen(answer) {
  return SCREENS[answer?.screen] ?? JSON.stringify(answer);
}

function describeUpdate(answer) {
  if (answer === null || answer === undefined) return 'No update is waiting.';
  const parts = [];
  if (answer.version) parts.push(`Update ${answer.version} is ready (downloaded ${when(answer.at)}). It installs in the quiet window, or now with Install update now.`);
  if (answer.failed) parts.push(`The last try to install ${answer.failed.version} failed (${when(answer.failed.at)}): ${answer.failed.reason}`);
  return parts.length ? parts.join('\n') : JSON.stringify(answer);
}

/** Each button: the command, its arguments, how the answer reads, and an optional question first. */
const ACTIONS = {
  'display-on': {
    command: 'customer_display',
    args: () => ({ on: true, url: `http://127.0.0.1:${agentPort()}/customer-display` }),
    describe: describeScreen,
  },
  'display-off': { command: 'customer_display', args: () => ({ on: false }), describe: describeScreen },
  'update-status': { command: 'update_status', describe: describeUpdate },
  'update-now': {
    command: 'update_now',
    describe: (version) => `Installing ${version}. The till restarts by itself in a moment.`,
  },
  'fingerprint-allow': { command: 'fingerprint_allow', describe: (text) => String(text) },
  'restart-app': { command: 'restart_app', describe: () => 'The till app is restarting…' },
  'support-bundle': {
    command: 'support_bundle',
    describe: (path) => `The support bundle is saved as ${path}. Support will tell you how to send it.`,
  },
  'reset-device': {
    command: 'reset_device',
    confirm: 'Reset this device? Its settings are set aside and the till starts again in setup, where it must be linked to a store again.',
    confirmLabel: 'Reset this device',
    describe: () => 'This device is being reset. The till app restarts into setup.',
  },
};

export function setUpShellPanel() {
  const answer = document.getElementById('shell-answer');
  const show = (title, text, bad = false) => {
    answer.className = bad ? 'answer bad' : 'answer';
    answer.replaceChildren();
    const heading = document.createElement('span');
    heading.className = 'title';
    heading.textContent = title;
    answer.append(heading, document.createTextNode(text));
  };

  const refreshNotice = () => {
    document.getElementById('shell-missing').hidden = Boolean(window.larkoShell);
  };

  for (const button of document.querySelectorAll('[data-shell]')) {
    const action = ACTIONS[button.dataset.shell];
    button.addEventListener('click', async () => {
      const title = button.textContent.replace(/…$/, '');
      // Looked up at each press: the till app provides it, a plain browser does not.
      const shell = window.larkoShell;
      if (!shell || typeof shell.invoke !== 'function') return show(title, NEEDS_APP, true);
      if (action.confirm && !(await ask(action.confirm, action.confirmLabel))) return show(title, 'Nothing was changed.');
      show(title, 'Working…');
      button.disabled = true;
      try {
        const result = await shell.invoke(action.command, action.args ? action.args() : {});
        show(title, action.describe(result));
      } catch (error) {
        show(title, typeof error === 'string' ? error : String(error?.message ?? error), true);
      } finally {
        button.disabled = false;
      }
    });
  }
  return { refreshNotice };
}
