// The control panel (dorv-requisicoes cfg) in Debian's Chromium, headless, driven by
// playwright-core. Run through ctest (PanelBrowser_btest), which starts the throwaway PostgreSQL
// and mosquitto and passes their settings in the environment.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this file through ctest (PanelBrowser_btest)`);
  return value;
}

const EXE = setting('PANEL_EXE');
const ARTIFACTS = setting('PANEL_ARTIFACTS');
const CHROMIUM = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
const MQTT = { port: Number(setting('MQTT_PORT')), user: setting('MQTT_USER'), password: setting('MQTT_PASSWORD') };
const PG = {
  host: setting('PG_HOST'), port: Number(setting('PG_PORT')), user: setting('PG_USER'),
  password: setting('PG_PASSWORD'), database: setting('PG_DATABASE'),
};
const APP_TITLE = 'Dorv-Requisições (v 3.0.17)';
const MASK = '\u2022'.repeat(8);
const GREEN = 'rgb(0, 155, 0)';
const RED = 'rgb(204, 0, 0)';
const LOG_BLACK = 'rgb(0, 0, 0)';
const LOG_RED = 'rgb(255, 0, 0)';
const LOG_DANGER = 'rgb(255, 91, 91)';
const SECRETS = [MQTT.password, PG.password];

const temporaryFolders = [];
function tempFolder(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temporaryFolders.push(dir);
  return dir;
}

const confFile = (home) => path.join(home, 'Config', 'conf.json');

// Settings pointing at the throwaway servers, with keys the panel does not edit.
function writeConf(home) {
  const conf = {
    mqtt: {
      broker_hostname: '127.0.0.1', port: MQTT.port, username: MQTT.user, password: MQTT.password,
      client_id: '', auto_reconnect: true, auto_reconnect_interval: 10, use_ssl: false, ca_file: '',
    },
    database: { server: PG.host, database: PG.database, username: PG.user, password: PG.password, port: PG.port },
    api: { server: 'https://127.0.0.1', port: 3030, key1: 'key-one', key2: 'key-two' },
    extra: { kept: [1, 2, 3] },
  };
  fs.mkdirSync(path.dirname(confFile(home)), { recursive: true });
  fs.writeFileSync(confFile(home), JSON.stringify(conf) + '\n', { mode: 0o600 });
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// One panel process with a home folder of its own.
class Panel {
  static async start({ exe = EXE, args = ['cfg', 'LogTela', '--port', '0'], env = {} } = {}) {
    const panel = new Panel();
    panel.home = tempFolder('dorv-panel-');
    writeConf(panel.home);
    panel.output = '';
    panel.child = spawn(exe, args, {
      env: { ...process.env, DORV_REQUISICOES_HOME: panel.home, DORV_RAWDATA_RESTART_CMD: 'true', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    panel.exited = new Promise((resolve) => {
      panel.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    const printed = new Promise((resolve, reject) => {
      const collect = (chunk) => {
        panel.output += chunk;
        const found = panel.output.match(/http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})/);
        if (found) resolve(found);
      };
      panel.child.stdout.on('data', collect);
      panel.child.stderr.on('data', collect);
      panel.exited.then(({ code }) => reject(new Error(`panel ended (${code}): ${panel.output}`)));
    });
    const found = await withTimeout(printed, 15000, 'the panel address');
    panel.url = found[0];
    panel.port = Number(found[1]);
    panel.token = found[2];
    panel.origin = `http://127.0.0.1:${panel.port}`;
    panel.cookie = `dorv_panel_${panel.port}=${panel.token}`;
    return panel;
  }

  // The log files whose names start with prefix (all of them by default).
  logText(prefix = '') {
    const dir = path.join(this.home, 'Log');
    if (!fs.existsSync(dir)) return '';
    return fs.readdirSync(dir).filter((f) => f.startsWith(prefix)).sort()
      .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
  }

  async signal(name) {
    this.child.kill(name);
    return withTimeout(this.exited, 15000, `the panel's exit after ${name}`);
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) await this.signal('SIGTERM');
  }
}

// A plain HTTP request, without a browser, so that every header is ours to choose.
function request(port, { method = 'GET', path: target = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  for (const dir of temporaryFolders) fs.rmSync(dir, { recursive: true, force: true });
});

// Opens the printed address as an operator does: the token page hands the token to the cookie
// and sends the browser on to the panel's own address.
async function openPanel(page, panel) {
  await page.goto(panel.url);
  await page.waitForURL(`${panel.origin}/`);
}

// Runs a scenario in a fresh browser context (a fresh profile: no cookie survives); a failure
// leaves a screenshot in the artifacts folder. Every response body the page received is kept.
async function inPage(t, panel, scenario, open = openPanel) {
  const context = await browser.newContext({ viewport: { width: 900, height: 680 } });
  const page = await context.newPage();
  const pending = [];
  const bodies = [];
  page.on('response', (response) => {
    pending.push(response.body()
      .then((body) => bodies.push({ url: response.url(), text: body.toString('utf8') }))
      .catch(() => {}));
  });
  page.allBodies = async () => { await Promise.all(pending); return bodies; };
  try {
    await open(page, panel);
    await scenario(page);
  } catch (error) {
    const name = t.name.replace(/[^A-Za-z0-9]+/g, '-');
    await page.screenshot({ path: path.join(ARTIFACTS, `failed-${name}.png`), fullPage: true }).catch(() => {});
    throw error;
  } finally {
    await context.close();
  }
}

const byId = (page, id) => page.locator(`#${id}`);

async function waitStatus(page, text, timeout = 20000) {
  await page.waitForFunction((want) => document.getElementById('sbarStatus').textContent === want,
    text, { timeout });
}

async function actionsState(page) {
  return page.evaluate(() => ({
    indicator: getComputedStyle(document.getElementById('shapeStatus')).backgroundColor,
    start: !document.getElementById('btnStart').disabled,
    stop: !document.getElementById('btnStop').disabled,
    exit: !document.getElementById('btnSair').disabled,
    save: !document.getElementById('btnSave').disabled,
  }));
}

// The colour of the first log line holding pText, once it is shown.
// Found and read in one turn of the page's script: the view is redrawn every 2 s, and a line
// that was just replaced has no computed colour.
async function logLineColour(page, text) {
  const colour = await page.waitForFunction((want) => {
    const line = [...document.querySelectorAll('#reLog .line')].find((el) => el.textContent.includes(want));
    return line ? getComputedStyle(line).color : null;
  }, text, { timeout: 10000 });
  return colour.jsonValue();
}

async function waitMessage(page, text) {
  await page.waitForFunction((want) => document.getElementById('message').textContent.includes(want),
    text, { timeout: 15000 });
  return page.locator('#message').getAttribute('class');
}

// Asks ISALIVE through the broker until the service answers (it subscribes just after connecting).
async function answersIsAlive() {
  const auth = ['-h', '127.0.0.1', '-p', String(MQTT.port), '-u', MQTT.user, '-P', MQTT.password];
  const sub = spawn('mosquitto_sub', [...auth, '-t', '/IoT/REQUISICOES/RESPONSE', '-C', '1', '-W', '15']);
  let received = '';
  sub.stdout.on('data', (chunk) => { received += chunk; });
  const ended = new Promise((resolve) => sub.on('exit', resolve));
  let done = false;
  ended.then(() => { done = true; });
  while (!done) {
    spawn('mosquitto_pub', [...auth, '-t', '/IoT/REQUISICOES/ISALIVE', '-m', 'ping']);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  return received.trim();
}

test('the page carries the window: title, groups, captions and actions', async (t) => {
  const panel = await Panel.start();
  try {
    await inPage(t, panel, async (page) => {
      assert.equal(await page.title(), APP_TITLE);
      assert.equal(page.url(), `${panel.origin}/`, 'the token leaves the address bar');
      assert.equal(await page.locator('#grpServico legend').textContent(), 'Serviço');
      assert.equal(await byId(page, 'btnStart').textContent(), 'INICIAR');
      assert.equal(await byId(page, 'btnStop').textContent(), 'PARAR');
      assert.equal(await byId(page, 'shapeStatus').getAttribute('title'), 'status conexão mensageria');
      for (const tab of ['Log de execução', 'Configurações'])
        assert.equal(await page.getByRole('tab', { name: tab, exact: true }).count(), 1, tab);
      assert.equal(await byId(page, 'sbarCaption').textContent(), 'Status atual:');
      for (const [id, caption] of [['btnInstall', 'Instalar Serviço'], ['btnUninstall', 'Desinstalar Serviço'],
        ['btnSave', 'Gravar configurações'], ['btnSair', 'Sair']])
        assert.equal(await byId(page, id).textContent(), caption);
      await page.getByRole('tab', { name: 'Configurações' }).click();
      for (const tab of ['MQTT', 'Banco de Dados', 'Api'])
        assert.equal(await page.getByRole('tab', { name: tab, exact: true }).count(), 1, tab);
      // One tab's fields at a time.
      assert.ok(await byId(page, 'brokerHostname_TextEdit').isVisible());
      assert.ok(!(await byId(page, 'DBServer_TextEdit').isVisible()));
      await page.getByRole('tab', { name: 'Banco de Dados' }).click();
      assert.ok(await byId(page, 'DBServer_TextEdit').isVisible());
      assert.ok(!(await byId(page, 'brokerHostname_TextEdit').isVisible()));
      assert.ok(!(await byId(page, 'APIServer_TextEdit').isVisible()));
      assert.match(await byId(page, 'configNote').textContent(),
        /utilize o formulário de configuração do serviço {2}"MekResumoRC" \(ResumoConsolidação\)$/);
      assert.equal(await page.evaluate(() => document.cookie), '', 'the token cookie is HttpOnly');
    });
  } finally {
    await panel.close();
  }
});

test('INICIAR and PARAR drive the module; indicator, status and actions follow it', async (t) => {
  const panel = await Panel.start();
  try {
    await inPage(t, panel, async (page) => {
      await waitStatus(page, 'ssIndefinido');
      assert.deepEqual(await actionsState(page), { indicator: RED, start: true, stop: false, exit: true, save: true });

      await byId(page, 'btnStart').click();
      await waitStatus(page, 'ssConectado');
      assert.deepEqual(await actionsState(page), { indicator: GREEN, start: false, stop: true, exit: false, save: false });
      assert.equal(await logLineColour(page, 'Iniciando serviço...'), LOG_BLACK);
      assert.equal(await answersIsAlive(), 'ISALIVE|YES', 'the panel process serves requests');
      await logLineColour(page, '(MQTT) Conectado.');
      await page.screenshot({ path: path.join(ARTIFACTS, 'panel-connected.png') });

      await byId(page, 'btnStop').click();
      await waitStatus(page, 'ssServicoParado');
      assert.deepEqual(await actionsState(page), { indicator: RED, start: true, stop: false, exit: true, save: true });
      assert.equal(await logLineColour(page, 'Parando serviço...'), LOG_RED);
    });
  } finally {
    await panel.close();
  }
});

test('the log view: colour-form lines bare, sender-form lines with the sender, failures in light red', async (t) => {
  const panel = await Panel.start();
  try {
    await inPage(t, panel, async (page) => {
      // A database port where nothing listens: the module's start fails and says so.
      await page.getByRole('tab', { name: 'Configurações' }).click();
      await page.getByRole('tab', { name: 'Banco de Dados' }).click();
      await page.waitForFunction(() => document.getElementById('DBPort_TextEdit').value !== '');
      await byId(page, 'DBPort_TextEdit').fill('1');
      await byId(page, 'btnSave').click();
      await waitMessage(page, 'Configurações gravadas.');
      await waitStatus(page, 'ssIndefinido');
      await byId(page, 'btnStart').click();
      await waitStatus(page, 'ssServicoParado');
      await page.getByRole('tab', { name: 'Log de execução' }).click();

      const stamp = '\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}';
      const starting = page.locator('#reLog .line', { hasText: 'Iniciando serviço...' }).first();
      await starting.waitFor({ timeout: 10000 });
      assert.match(await starting.textContent(), new RegExp(`^${stamp}  Iniciando serviço\\.\\.\\.$`));
      assert.equal(await logLineColour(page, 'Iniciando serviço...'), LOG_BLACK);
      const failure = page.locator('#reLog .line', { hasText: 'uMekRequisicoes: [PreStartService] ' }).first();
      await failure.waitFor({ timeout: 10000 });
      assert.match(await failure.textContent(),
        new RegExp(`^${stamp}  \\[TMekRequisicoes\\] uMekRequisicoes: \\[PreStartService\\] `));
      assert.equal(await logLineColour(page, 'uMekRequisicoes: [PreStartService] '), LOG_DANGER);
      assert.deepEqual(await actionsState(page), { indicator: RED, start: true, stop: false, exit: true, save: true });
    });
  } finally {
    await panel.close();
  }
});

test('Gravar configurações writes conf.json; a non-integer port is refused', async (t) => {
  const panel = await Panel.start();
  try {
    await inPage(t, panel, async (page) => {
      await page.getByRole('tab', { name: 'Configurações' }).click();
      await page.waitForFunction(() => document.getElementById('brokerHostname_TextEdit').value === '127.0.0.1');
      assert.equal(await byId(page, 'Password_TextEdit').inputValue(), MASK);
      await page.getByRole('tab', { name: 'Banco de Dados' }).click();
      assert.equal(await byId(page, 'DBPassword_TextEdit').inputValue(), MASK);
      assert.equal(await byId(page, 'DBDataBase_TextEdit').inputValue(), PG.database);

      await page.getByRole('tab', { name: 'MQTT' }).click();
      await byId(page, 'ClientID_TextEdit').fill('painel-teste');
      await page.getByRole('tab', { name: 'Api' }).click();
      await byId(page, 'APIPort_TextEdit').fill('3031');
      await byId(page, 'btnSave').click();
      assert.equal(await waitMessage(page, 'Configurações gravadas.'), 'ok');

      const saved = JSON.parse(fs.readFileSync(confFile(panel.home), 'utf8'));
      assert.deepEqual(Object.keys(saved), ['mqtt', 'database', 'api', 'extra']);
      assert.equal(saved.mqtt.client_id, 'painel-teste');
      assert.equal(saved.api.port, 3031);
      assert.equal(saved.mqtt.password, MQTT.password, 'an unchanged mask keeps the stored password');
      assert.equal(saved.database.password, PG.password);
      assert.equal(saved.mqtt.ca_file, '');
      assert.equal(saved.api.key1, 'key-one');
      assert.deepEqual(saved.extra, { kept: [1, 2, 3] });
      assert.equal(fs.statSync(confFile(panel.home)).mode & 0o777, 0o600);

      const before = fs.readFileSync(confFile(panel.home));
      await page.getByRole('tab', { name: 'MQTT' }).click();
      await byId(page, 'Port_TextEdit').fill('abc');
      await byId(page, 'btnSave').click();
      assert.equal(await waitMessage(page, "'abc' is not a valid integer value"), 'error');
      assert.deepEqual(fs.readFileSync(confFile(panel.home)), before, 'the file is left untouched');

      const bodies = await page.allBodies();
      assert.ok(bodies.some((b) => b.url.endsWith('/api/config')), 'the settings were read');
      for (const { url, text } of bodies)
        for (const secret of SECRETS) assert.ok(!text.includes(secret), `a password reached the page in ${url}`);
    });
  } finally {
    await panel.close();
  }
});

test('Instalar and Desinstalar run the service host and show its outcome', async (t) => {
  const dir = tempFolder('dorv-units-');
  const units = path.join(dir, 'units');
  fs.mkdirSync(units);
  const calls = path.join(dir, 'calls');
  const rcFile = path.join(dir, 'rc');
  const systemctl = path.join(dir, 'systemctl');
  fs.writeFileSync(systemctl,
    `#!/bin/sh\necho "$@" >> "${calls}"\nexit "$(cat "${rcFile}" 2>/dev/null || echo 0)"\n`, { mode: 0o755 });
  const panel = await Panel.start({ env: { DORV_SYSTEMD_UNIT_DIR: units, DORV_SYSTEMCTL: systemctl } });
  const unit = path.join(units, 'DorvRequisicoesSvc.service');
  try {
    await inPage(t, panel, async (page) => {
      await byId(page, 'btnInstall').click();
      assert.equal(await waitMessage(page, 'Instalar Serviço: concluído.'), 'ok');
      assert.match(await byId(page, 'output').textContent(), /DorvRequisicoesSvc\.service/);
      const text = fs.readFileSync(unit, 'utf8');
      assert.ok(text.includes(`ExecStart="${fs.realpathSync(EXE)}"`), text);
      assert.ok(text.includes(`Environment="DORV_REQUISICOES_HOME=${panel.home}"`), text);
      assert.equal(fs.readFileSync(calls, 'utf8'), 'daemon-reload\nenable DorvRequisicoesSvc.service\n');

      fs.rmSync(calls);
      await byId(page, 'btnUninstall').click();
      assert.equal(await waitMessage(page, 'Desinstalar Serviço: concluído.'), 'ok');
      assert.ok(!fs.existsSync(unit), 'the unit is removed');
      assert.equal(fs.readFileSync(calls, 'utf8'), 'disable --now DorvRequisicoesSvc.service\ndaemon-reload\n');

      fs.writeFileSync(rcFile, '1');
      await byId(page, 'btnInstall').click();
      assert.equal(await waitMessage(page, 'Instalar Serviço: falhou (código 1).'), 'error');
    });
  } finally {
    await panel.close();
  }
});

test('Instalar shows "erro" when the service host cannot be run', async (t) => {
  // The panel runs its own executable; once that file is gone it cannot be started.
  const copy = path.join(tempFolder('dorv-exe-'), 'dorv-requisicoes');
  fs.copyFileSync(EXE, copy);
  fs.chmodSync(copy, 0o755);
  const panel = await Panel.start({ exe: copy });
  try {
    fs.rmSync(copy);
    await inPage(t, panel, async (page) => {
      await byId(page, 'btnInstall').click();
      assert.equal(await waitMessage(page, 'erro'), 'error');
      assert.equal(await byId(page, 'message').textContent(), 'erro');
    });
  } finally {
    await panel.close();
  }
});

test('requests without the token, from a foreign Host or without the header are refused', async () => {
  const panel = await Panel.start();
  const port = panel.port;
  const withCookie = { Cookie: panel.cookie };
  try {
    for (const target of ['/', '/panel.js', '/api/state', '/api/config', '/api/log'])
      assert.equal((await request(port, { path: target })).status, 403, `no token: ${target}`);
    assert.equal((await request(port, { path: `/?token=${'0'.repeat(64)}` })).status, 403, 'a wrong token');
    assert.equal((await request(port, { path: '/api/state', headers: { Cookie: `dorv_panel_${port}=${'0'.repeat(64)}` } })).status, 403);

    const first = await request(port, { path: `/?token=${panel.token}` });
    assert.equal(first.status, 200);
    assert.match(first.body, /<meta http-equiv="refresh" content="0; url=\/">/);
    assert.ok(!first.body.includes(panel.token), 'the hand-off page does not repeat the token');
    const cookie = first.headers['set-cookie'][0];
    assert.ok(cookie.startsWith(`${panel.cookie};`), cookie);
    assert.match(cookie, /; HttpOnly/);
    assert.match(cookie, /; SameSite=Strict/);

    assert.equal((await request(port, { path: '/api/state', headers: withCookie })).status, 200);
    // A cookie of the same name set by a page on another port of 127.0.0.1 comes first (longer
    // path): the real one still lets the operator in, the decoy alone does not.
    const decoy = `dorv_panel_${port}=${'1'.repeat(64)}`;
    assert.equal((await request(port, { path: '/api/state', headers: { Cookie: `${decoy}; ${panel.cookie}` } })).status, 200);
    assert.equal((await request(port, { path: '/api/state', headers: { Cookie: decoy } })).status, 403);
    assert.equal((await request(port, { path: '/api/state', headers: { ...withCookie, Host: `localhost:${port}` } })).status, 200);
    for (const host of [`evil.example:${port}`, `127.0.0.1:${port + 1}`, '127.0.0.1', `127.0.0.1.evil.example:${port}`])
      assert.equal((await request(port, { path: '/api/state', headers: { ...withCookie, Host: host } })).status, 403, host);
    assert.equal((await request(port, { path: `/?token=${panel.token}`, headers: { Host: `evil.example:${port}` } })).status, 403);

    const post = (headers) => request(port, { method: 'POST', path: '/api/start', headers: { 'Content-Length': '0', ...headers } });
    assert.equal((await post(withCookie)).status, 403, 'POST without the header');
    assert.equal((await post({ ...withCookie, 'X-Panel-Token': '0'.repeat(64) })).status, 403, 'POST with a wrong header');
    assert.equal((await post({ 'X-Panel-Token': panel.token })).status, 403, 'POST without the cookie');
    assert.equal((await post({ ...withCookie, 'X-Panel-Token': panel.token, Origin: 'http://evil.example' })).status, 403);
    assert.ok(!panel.logText().includes('Iniciando serviço...'), 'no refused request started the module');

    for (const target of ['/', '/panel.js', '/panel.css', '/api/state', '/api/config', '/api/log']) {
      const { status, body } = await request(port, { path: target, headers: withCookie });
      assert.equal(status, 200, target);
      for (const secret of SECRETS) assert.ok(!body.includes(secret), `a password in ${target}`);
    }
  } finally {
    await panel.close();
  }
});

test('the printed address opened from a link on another site still opens the panel', async (t) => {
  const panel = await Panel.start();
  // A page elsewhere (a web console, a chat) that shows the address as a link.
  const elsewhere = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<a id="open" href="${panel.url}">painel</a>`);
  });
  await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
  try {
    await inPage(t, panel, async (page) => {
      await waitStatus(page, 'ssIndefinido');
      assert.equal(await page.title(), APP_TITLE);
      await page.reload();
      await waitStatus(page, 'ssIndefinido');
    }, async (page) => {
      await page.goto(`http://localhost:${elsewhere.address().port}/`);
      await page.click('#open');
      await page.waitForURL(`${panel.origin}/`);
    });
  } finally {
    elsewhere.close();
    await panel.close();
  }
});

test('a page of another site cannot make the panel act', async (t) => {
  const panel = await Panel.start();
  // The hostile page posts a form to the panel, in a browser that holds the panel's cookie.
  const hostile = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<form method="POST" action="${panel.origin}/api/start"></form>
      <script>document.forms[0].submit()</script>`);
  });
  await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));
  try {
    await inPage(t, panel, async (page) => {
      await waitStatus(page, 'ssIndefinido');
      const answer = page.waitForResponse((r) => r.url() === `${panel.origin}/api/start`);
      await page.goto(`http://localhost:${hostile.address().port}/`);
      assert.equal((await answer).status(), 403);
    });
    assert.ok(!panel.logText().includes('Iniciando serviço...'), 'the module was not started');
  } finally {
    hostile.close();
    await panel.close();
  }
});

test('Sair stops the module and ends the process', async (t) => {
  const panel = await Panel.start();
  try {
    await inPage(t, panel, async (page) => {
      await waitStatus(page, 'ssIndefinido');
      await byId(page, 'btnSair').click();
      assert.equal(await waitMessage(page, 'Painel encerrado'), 'ok');
    });
    assert.deepEqual(await withTimeout(panel.exited, 15000, 'the exit after Sair'), { code: 0, signal: null });
    assert.match(panel.logText(), /Parando serviço\.\.\./);
  } finally {
    await panel.close();
  }
});

test('SIGTERM while connected stops the module first, then the process ends', async (t) => {
  const panel = await Panel.start();
  try {
    await inPage(t, panel, async (page) => {
      await byId(page, 'btnStart').click();
      await waitStatus(page, 'ssConectado');
      assert.equal((await actionsState(page)).exit, false, 'Sair is disabled while connected');
    });
    // The status shows at once; the connection's line reaches the file through the loop a
    // moment later.
    for (let waited = 0; !panel.logText('TMekRequisicoes').includes('(MQTT) Conectado.') &&
         waited < 10000; waited += 50)
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.deepEqual(await panel.signal('SIGTERM'), { code: 0, signal: null });
    // The module's own file: the stop line comes after its connection.
    const log = panel.logText('TMekRequisicoes');
    const connected = log.indexOf('(MQTT) Conectado.');
    assert.ok(connected >= 0 && log.indexOf('Parando serviço...') > connected, log);
  } finally {
    await panel.close();
  }
});

test('Ctrl-C (SIGINT) ends the panel the same way', async () => {
  const panel = await Panel.start();
  try {
    assert.deepEqual(await panel.signal('SIGINT'), { code: 0, signal: null });
    assert.match(panel.logText(), /Parando serviço\.\.\./);
  } finally {
    await panel.close();
  }
});

test('the status text follows the module only when cfg is the first parameter', async (t) => {
  const panel = await Panel.start({ args: ['LogTela', 'cfg', '--port', '0'] });
  try {
    await inPage(t, panel, async (page) => {
      await byId(page, 'btnStart').click();
      await page.waitForFunction(() => document.getElementById('btnStop').disabled === false, null, { timeout: 20000 });
      assert.equal((await actionsState(page)).indicator, GREEN);
      assert.equal(await byId(page, 'sbarStatus').textContent(), '');
    });
  } finally {
    await panel.close();
  }
});
