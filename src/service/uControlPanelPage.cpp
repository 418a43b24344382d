/*
 * Holds the control panel's whole web front end as three constant texts, the HTML page, its style
 * sheet and its script, each handed out by an accessor. The page loads /panel.css and /panel.js,
 * so whatever serves it must answer those paths with PanelStyleSheet and PanelScript. The page's
 * {{TOKEN}} and {{TITLE}} placeholders must be filled before it is sent. Once loaded, the script
 * polls /api/state every 2 s, fetches /api/log only when the log revision changes, and sends each
 * button's action as a POST under /api/. Element ids, action names and JSON member names must
 * match across the three texts and the server, since each side finds the others by name.
 */
#include "service/uControlPanelPage.h"

namespace dorv {

namespace {

// The window's groups, tabs, fields and actions. Field ids are the window's
// field names; the action buttons carry the window's captions.
constexpr std::string_view kPage = R"panel(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="panel-token" content="{{TOKEN}}">
<title>{{TITLE}}</title>
<link rel="stylesheet" href="/panel.css">
<script src="/panel.js" defer></script>
</head>
<body>
<main id="FMMain">
<header id="caption">{{TITLE}}</header>

<fieldset id="grpServico">
  <legend>Serviço</legend>
  <button type="button" id="btnStart" class="action" data-action="start">INICIAR</button>
  <button type="button" id="btnStop" class="action" data-action="stop">PARAR</button>
  <span id="shapeStatus" role="img" title="status conexão mensageria"
        aria-label="status conexão mensageria"></span>
</fieldset>

<div id="layMain" class="tabs">
  <div class="tabbar" role="tablist">
    <button type="button" role="tab" class="tab" data-page="tabLog" aria-selected="true">Log de execução</button>
    <button type="button" role="tab" class="tab" data-page="tabConfig" aria-selected="false">Configurações</button>
  </div>

  <section id="tabLog" class="page" role="tabpanel">
    <p id="logOff" class="hint" hidden>A tela de log está desligada: inicie o painel com <code>cfg LogTela</code> para ver aqui as linhas do log.</p>
    <div id="reLog" aria-live="polite"></div>
  </section>

  <section id="tabConfig" class="page" role="tabpanel" hidden>
    <p id="configNote" class="hint">Configurações das propriedades da Mensageria e da conexão com o Banco de Dados, utilize o formulário de configuração do serviço  "MekResumoRC" (ResumoConsolidação)</p>
    <div class="tabs" id="layConfig">
      <div class="tabbar" role="tablist">
        <button type="button" role="tab" class="tab" data-page="tabMqtt" aria-selected="true">MQTT</button>
        <button type="button" role="tab" class="tab" data-page="tabDB" aria-selected="false">Banco de Dados</button>
        <button type="button" role="tab" class="tab" data-page="tabApi" aria-selected="false">Api</button>
      </div>
      <form id="configForm" autocomplete="off">
        <section id="tabMqtt" class="page fields" role="tabpanel">
          <label for="brokerHostname_TextEdit">Broker</label>
          <input type="text" id="brokerHostname_TextEdit" name="brokerHostname_TextEdit">
          <label for="Port_TextEdit">Porta</label>
          <input type="text" id="Port_TextEdit" name="Port_TextEdit" inputmode="numeric">
          <label for="Username_TextEdit">Usuário</label>
          <input type="text" id="Username_TextEdit" name="Username_TextEdit">
          <label for="Password_TextEdit">Senha</label>
          <input type="password" id="Password_TextEdit" name="Password_TextEdit" autocomplete="new-password">
          <label for="ClientID_TextEdit">Client ID</label>
          <input type="text" id="ClientID_TextEdit" name="ClientID_TextEdit">
          <label for="AutoReconnectInterval_TextEdit">Intervalo de reconexão (s)</label>
          <input type="text" id="AutoReconnectInterval_TextEdit" name="AutoReconnectInterval_TextEdit" inputmode="numeric">
          <label for="CertFile_TextEdit">Certificado do cliente (PEM)</label>
          <input type="text" id="CertFile_TextEdit" name="CertFile_TextEdit" readonly>
          <label for="KeyFile_TextEdit">Chave do certificado (PEM)</label>
          <input type="text" id="KeyFile_TextEdit" name="KeyFile_TextEdit" readonly>
          <span></span>
          <label class="check"><input type="checkbox" id="AutoReconnect_CheckBox" name="AutoReconnect_CheckBox"> Reconectar automaticamente</label>
          <span></span>
          <label class="check"><input type="checkbox" id="UseSSL_CheckBox" name="UseSSL_CheckBox"> Usar SSL</label>
        </section>
        <section id="tabDB" class="page fields" role="tabpanel" hidden>
          <label for="DBServer_TextEdit">Servidor</label>
          <input type="text" id="DBServer_TextEdit" name="DBServer_TextEdit">
          <label for="DBDataBase_TextEdit">Banco de dados</label>
          <input type="text" id="DBDataBase_TextEdit" name="DBDataBase_TextEdit">
          <label for="DBUser_TextEdit">Usuário</label>
          <input type="text" id="DBUser_TextEdit" name="DBUser_TextEdit">
          <label for="DBPassword_TextEdit">Senha</label>
          <input type="password" id="DBPassword_TextEdit" name="DBPassword_TextEdit" autocomplete="new-password">
          <label for="DBPort_TextEdit">Porta</label>
          <input type="text" id="DBPort_TextEdit" name="DBPort_TextEdit" inputmode="numeric">
          <label for="DBSslMode_TextEdit">Modo SSL</label>
          <input type="text" id="DBSslMode_TextEdit" name="DBSslMode_TextEdit" readonly>
          <label for="DBCaFile_TextEdit">CA do servidor (PEM)</label>
          <input type="text" id="DBCaFile_TextEdit" name="DBCaFile_TextEdit" readonly>
          <label for="DBCertFile_TextEdit">Certificado do cliente (PEM)</label>
          <input type="text" id="DBCertFile_TextEdit" name="DBCertFile_TextEdit" readonly>
          <label for="DBKeyFile_TextEdit">Chave do certificado (PEM)</label>
          <input type="text" id="DBKeyFile_TextEdit" name="DBKeyFile_TextEdit" readonly>
        </section>
        <section id="tabApi" class="page fields" role="tabpanel" hidden>
          <label for="APIServer_TextEdit">Servidor</label>
          <input type="text" id="APIServer_TextEdit" name="APIServer_TextEdit">
          <label for="APIPort_TextEdit">Porta</label>
          <input type="text" id="APIPort_TextEdit" name="APIPort_TextEdit" inputmode="numeric">
        </section>
      </form>
    </div>
  </section>
</div>

<div id="message" role="status"></div>
<pre id="output" hidden></pre>

<div id="buttons">
  <button type="button" id="btnInstall" class="action" data-action="install">Instalar Serviço</button>
  <button type="button" id="btnUninstall" class="action" data-action="uninstall">Desinstalar Serviço</button>
  <span class="spacer"></span>
  <button type="button" id="btnSave" class="action" data-action="save">Gravar configurações</button>
  <button type="button" id="btnSair" class="action" data-action="exit">Sair</button>
</div>

<footer id="sbar">
  <span class="panel" id="sbarCaption">Status atual:</span>
  <span class="panel" id="sbarStatus"></span>
  <span class="panel" id="sbarExtra"></span>
</footer>
</main>
</body>
</html>
)panel";

// The [hidden] rule needs !important because .page, .fields, #sbar and other blocks set their own
// display (grid or flex), which would otherwise override the attribute and leave inactive tabs and
// an empty #output on screen. .fields lays the form out as a two-column grid of 190px labels and
// 320px inputs, filled in source order, which is why the page puts an empty span before each
// checkbox label to keep it in the second column. #reLog has a fixed 330px height with overflow,
// so the script's scroll to scrollHeight keeps the newest line in view. #shapeStatus starts red
// until the first state sets its colour.
constexpr std::string_view kStyle = R"panel(* { box-sizing: border-box; }
[hidden] { display: none !important; }
html, body { margin: 0; background: #d9dde3; }
body { font: 13px/1.35 "DejaVu Sans", "Segoe UI", Arial, sans-serif; color: #1d1d1d; }
#FMMain { width: 854px; min-height: 590px; margin: 16px auto; background: #f3f4f6;
  border: 1px solid #9aa3ad; box-shadow: 0 2px 10px rgba(0, 0, 0, .18);
  display: flex; flex-direction: column; }
#caption { background: #2f4d6e; color: #fff; padding: 7px 12px; font-weight: bold; }
fieldset { margin: 10px 12px 6px; border: 1px solid #b8c0c8; border-radius: 3px;
  display: flex; align-items: center; gap: 10px; padding: 8px 12px; }
legend { padding: 0 4px; font-weight: bold; }
button { font: inherit; padding: 5px 14px; border: 1px solid #7d8894; border-radius: 3px;
  background: linear-gradient(#fff, #e4e7eb); cursor: pointer; }
button:disabled { color: #9aa0a6; border-color: #c3c8ce; background: #eceef0; cursor: default; }
#btnStart, #btnStop { min-width: 96px; font-weight: bold; }
#shapeStatus { display: inline-block; width: 22px; height: 22px; border-radius: 50%;
  border: 1px solid #555; background: #cc0000; margin-left: 6px; }
.tabs { display: flex; flex-direction: column; }
#layMain { flex: 1; margin: 0 12px; }
.tabbar { display: flex; gap: 2px; border-bottom: 1px solid #9aa3ad; }
.tab { border-radius: 3px 3px 0 0; border-bottom: none; background: #e4e7eb; padding: 4px 12px; }
.tab[aria-selected="true"] { background: #fff; font-weight: bold; }
.page { background: #fff; border: 1px solid #9aa3ad; border-top: none; padding: 8px; }
#reLog { height: 330px; overflow: auto; font: 12px/1.3 "DejaVu Sans Mono", Consolas, monospace;
  white-space: pre-wrap; word-break: break-word; }
.hint { margin: 0 0 8px; color: #444; white-space: pre-wrap; }
#tabConfig { min-height: 362px; }
.fields { display: grid; grid-template-columns: 190px 320px; gap: 6px 10px; align-items: center;
  padding: 12px; }
.fields input[type="text"], .fields input[type="password"] { font: inherit; padding: 3px 5px;
  border: 1px solid #9aa3ad; border-radius: 2px; }
label.check { display: flex; align-items: center; gap: 6px; }
#message { margin: 6px 12px 0; min-height: 18px; }
#message.error { color: #b00000; font-weight: bold; }
#message.ok { color: #1b6e1b; }
#output { margin: 4px 12px 0; max-height: 110px; overflow: auto; background: #1f2428; color: #e6e6e6;
  padding: 6px 8px; font-size: 12px; white-space: pre-wrap; }
#buttons { display: flex; gap: 8px; padding: 8px 12px; }
#buttons .spacer { flex: 1; }
#sbar { display: flex; border-top: 1px solid #9aa3ad; background: #e4e7eb; }
#sbar .panel { padding: 3px 8px; border-right: 1px solid #b8c0c8; min-height: 22px; }
#sbarCaption { width: 110px; }
#sbarStatus { width: 200px; }
#sbarExtra { flex: 1; border-right: none; }
)panel";

// Every action button starts disabled, because enabled is empty until the first /api/state reply.
// applyButtons enables a button only when the server lists its action, no action is running, and
// Sair has not finished. For example, with actions {start: true, stop: false} and busy false,
// INICIAR is enabled and PARAR is not; while any action runs, all six are disabled. runAction also
// returns at once while busy, so two actions never overlap. Only non-GET calls carry the
// X-Panel-Token header, which must equal kPanelTokenHeader; GET calls rely on the cookie alone.
constexpr std::string_view kScript = R"panel('use strict';
(() => {
  const TOKEN = document.querySelector('meta[name="panel-token"]').content;
  const byId = (id) => document.getElementById(id);
  const TEXT_FIELDS = ['brokerHostname_TextEdit', 'Port_TextEdit', 'Username_TextEdit',
    'Password_TextEdit', 'ClientID_TextEdit', 'AutoReconnectInterval_TextEdit',
    'CertFile_TextEdit', 'KeyFile_TextEdit',
    'DBServer_TextEdit', 'DBDataBase_TextEdit', 'DBUser_TextEdit', 'DBPassword_TextEdit',
    'DBPort_TextEdit', 'DBSslMode_TextEdit', 'DBCaFile_TextEdit', 'DBCertFile_TextEdit',
    'DBKeyFile_TextEdit', 'APIServer_TextEdit', 'APIPort_TextEdit'];
  const CHECK_FIELDS = ['AutoReconnect_CheckBox', 'UseSSL_CheckBox'];
  const ACTION_BUTTONS = { start: 'btnStart', stop: 'btnStop', exit: 'btnSair', save: 'btnSave',
    install: 'btnInstall', uninstall: 'btnUninstall' };

  let logRevision = null;
  let enabled = {};
  let busy = false;
  let closed = false;
  let timer = null;

  async function call(method, path, body) {
    const init = { method, headers: {}, credentials: 'same-origin', cache: 'no-store' };
    if (method !== 'GET') init.headers['X-Panel-Token'] = TOKEN;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    if (!response.ok) throw new Error(data.error || ('HTTP ' + response.status));
    return data;
  }

  function showMessage(text, kind) {
    const box = byId('message');
    box.textContent = text;
    box.className = kind || '';
  }

  function showOutput(text) {
    const out = byId('output');
    out.textContent = text;
    out.hidden = !text;
  }

  function applyButtons() {
    for (const [action, id] of Object.entries(ACTION_BUTTONS))
      byId(id).disabled = closed || busy || !enabled[action];
  }

  function applyState(state) {
    byId('shapeStatus').style.backgroundColor = state.indicator;
    enabled = state.actions;
    applyButtons();
    if (state.statusTimer) byId('sbarStatus').textContent = state.statusText;
    byId('logOff').hidden = state.log.enabled;
    if (state.log.revision !== logRevision)
      refreshLog().catch((e) => showMessage('Log indisponível: ' + e.message, 'error'));
  }

  async function refreshLog() {
    const data = await call('GET', '/api/log');
    logRevision = data.revision;
    const view = byId('reLog');
    const lines = document.createDocumentFragment();
    for (const line of data.lines) {
      const row = document.createElement('div');
      row.className = 'line';
      row.textContent = line.text;
      row.style.color = line.color;
      lines.appendChild(row);
    }
    view.replaceChildren(lines);
    view.scrollTop = view.scrollHeight;
  }

  async function refresh() {
    if (closed) return;
    try {
      applyState(await call('GET', '/api/state'));
    } catch (e) {
      showMessage('Painel indisponível: ' + e.message, 'error');
    }
  }

  async function loadConfig() {
    const fields = await call('GET', '/api/config');
    for (const name of TEXT_FIELDS) byId(name).value = fields[name];
    for (const name of CHECK_FIELDS) byId(name).checked = fields[name];
  }

  function formFields() {
    const fields = {};
    for (const name of TEXT_FIELDS) fields[name] = byId(name).value;
    for (const name of CHECK_FIELDS) fields[name] = byId(name).checked;
    return fields;
  }

  async function registration(action, caption) {
    showOutput('');
    const result = await call('POST', '/api/' + action);
    if (!result.ran) {
      showMessage('erro', 'error');
      return;
    }
    showOutput(result.output);
    if (result.exitCode === 0) showMessage(caption + ': concluído.', 'ok');
    else showMessage(caption + ': falhou (código ' + result.exitCode + ').', 'error');
  }

  const ACTIONS = {
    start: async () => { applyState((await call('POST', '/api/start')).state); },
    stop: async () => { applyState((await call('POST', '/api/stop')).state); },
    save: async () => {
      await call('POST', '/api/config', formFields());
      await loadConfig();
      showMessage('Configurações gravadas.', 'ok');
    },
    install: () => registration('install', 'Instalar Serviço'),
    uninstall: () => registration('uninstall', 'Desinstalar Serviço'),
    exit: async () => {
      await call('POST', '/api/exit');
      closed = true;
      clearInterval(timer);
      applyButtons();
      showMessage('Painel encerrado: o serviço foi parado e o processo terminou.', 'ok');
    },
  };

  async function runAction(action) {
    if (busy || closed) return;
    busy = true;
    applyButtons();
    showMessage('');
    try {
      await ACTIONS[action]();
    } catch (e) {
      showMessage(e.message, 'error');
    } finally {
      busy = false;
      applyButtons();
      if (!closed) refresh();
    }
  }

  function selectTab(tab) {
    const bar = tab.parentElement;
    for (const other of bar.querySelectorAll('.tab')) {
      const selected = other === tab;
      other.setAttribute('aria-selected', String(selected));
      byId(other.dataset.page).hidden = !selected;
    }
  }

  for (const tab of document.querySelectorAll('.tab'))
    tab.addEventListener('click', () => selectTab(tab));
  for (const button of document.querySelectorAll('button.action'))
    button.addEventListener('click', () => runAction(button.dataset.action));
  for (const name of ['Password_TextEdit', 'DBPassword_TextEdit'])
    byId(name).addEventListener('focus', (event) => event.target.select());

  applyButtons();
  loadConfig().catch((e) => showMessage(e.message, 'error'));
  refresh();
  timer = setInterval(refresh, 2000);
})();
)panel";

}  // namespace

// Returns the page with {{TOKEN}} and {{TITLE}} still in it, as a view of a constant that lasts
// for the whole program, so it may be kept. Each input's id and name are the member names that
// SettingsToPage writes, and the script copies values by those names, so renaming a field means
// changing the page, the script's field lists and the settings conversion together. Readonly
// fields are still read and sent back on save. Each data-action must be a key of the script's
// ACTIONS and ACTION_BUTTONS, and each tab's data-page must name a section id.
std::string_view PanelPageTemplate() { return kPage; }
// Returns the style sheet the page loads from /panel.css. Its selectors use the page's element ids
// (#FMMain, #reLog, #shapeStatus, #sbarStatus and others), so an id renamed in the page must be
// renamed here too. The error and ok classes on #message are the kinds that showMessage sets: red
// bold text for failures and green text for success. Any other kind, or none, falls back to the
// plain body colour.
std::string_view PanelStyleSheet() { return kStyle; }
// Returns the script the page loads from /panel.js with defer, so it runs after the document is
// parsed and can look up every element by id at once. Saving posts all fields and then reloads
// them, so stored passwords come back as the mask. A focused password field selects its text so
// that typing replaces the mask rather than adding to it. A registration reply with ran false
// shows only the error message; otherwise the output is shown and exit code 0 counts as success.
// After Sair succeeds, closed stops the 2 s timer and disables every button, and any later refresh
// returns at once.
std::string_view PanelScript() { return kScript; }

}  // namespace dorv
