import { describe, expect, it } from 'vitest';
import en from '../../src/locales/en.json';
import vi from '../../src/locales/vi.json';

// The sections of the two tables and every key in them, in their published order.
const SECTIONS: Record<string, string> = {
  common: 'retry, cancel, close, copy, copied, loading, refresh, show, hide, more, yes, no, change, done, save, discard, unsaved, whatIsThis, waitingForOtherCopy',
  nav: 'overview, connect, activity, sell, settings',
  picker: 'placeholder, search, searchModels, searchKeys, searchTools, clear, empty, total, shown, move, choose, close, other, inUse, chooseModel, forSlot, chooseKey, chooseTool, picked, pickedOf, pickShown, clearShown, groups.app, groups.cli, groups.custom',
  login: 'title, description, button, waiting, waitingHint, reopen, codeTitle, submit, working, failed, codeInvalid, notPersistent, noAccount, signUp',
  overview: 'tools.title, tools.none, tools.noneHint, tools.open, tools.check, tools.fix, tools.connect, machines.title, machines.hint, machines.computers, machines.online, machines.lastUsed, machines.current, machines.more, machines.none, machines.sessions, machines.noSessions, machines.syncOff, machines.manage, machines.allSessions, suite.title, suite.hint, suite.cli, suite.ide, suite.extension, suite.notInstalled, suite.version, suite.installedNoVersion, suite.newer, suite.upToDate, suite.editors, suite.editorUpdates, suite.install, suite.update, suite.open, suite.needsCode, suite.noRelease, suite.confirmTitle, suite.confirmUpdate, suite.confirm, suite.run, plan, noPlan, buyPlan, endsOn, noEnd, quota, tokenPack, balance, topUp, usage, windows.1h, windows.24h, windows.today, windows.7d, windows.30d, windows.all, requests, tokens, spent, errors, updatedAt, details, loadFailed',
  connect: 'failedNext, changeModels, change, applyAgain, automatic, otherTools, scan, status.tolvara, status.other, status.none, status.notInstalled, usesKey, unknownKey, models, configAt, scope.label, scope.global, scope.project, scope.choose, scope.change, scope.none, scope.hint, desktopApp, key, newKey, newKeyName, creatingKey, noKeys, model, slots.fable, slots.opus, slots.sonnet, slots.haiku, slots.subagent, loadingModels, noModels, apply, reset, resetConfirm, resetRename, resetBackupConfirm, notApplied, preparing, running, stop, done, exitCode, cancelled, timedOut, tabs.setup, tabs.skills, tabs.addons, tabs.manual, tabs.guide, tabs.test, list.selectAll, list.clearAll, list.selected, fields.provider, fields.baseUrl, fields.openaiBaseUrl, fields.anthropicBaseUrl, fields.apiKey, fields.model, skills.pick, skills.for, skills.install, skills.remove, skills.none, skills.folder, addons.pick, addons.none, addons.shell, addons.inApp, addons.desktop, addons.signIn, addons.tokenEnv, addons.needsNode, manual.disclosure, manual.showKey, manual.hideKey, manual.placeholder, manual.values, desktopGuide.title, desktopGuide.intro, desktopGuide.official, desktopGuide.enlarge, desktopGuide.devModeTitle, desktopGuide.devMode, desktopGuide.devModeAlt, desktopGuide.menuTitle, desktopGuide.menu, desktopGuide.menuAlt, desktopGuide.formTitle, desktopGuide.form, desktopGuide.formAlt, desktopGuide.modelsTitle, desktopGuide.models, desktopGuide.chatTitle, desktopGuide.chat, desktopGuide.egressTitle, desktopGuide.egress, desktopGuide.egressAlt, desktopGuide.bypass, test.send, test.sending, test.ok, test.failed, test.note',
  antigravity: 'name, beta, statusOn, statusPartial, statusOff, statusPaused, riskShort, risk, howTitle, how, unsupported, noApps, apps, relayOff, relayCounts, lastError, enable, enableStart, enableTitle, ack, needModel, enableHint, enabled, fixAgain, runAgain, restart, restarted, pause, resume, pausedDone, resumed, disable, disableConfirm, removed, openLog, cancelled, failed, saved, restartAntigravity, stale, other, upgrade, caVariableMissing, caVariableOther, missingTargets, mapHint, guessed, autoMap, tabs.models, tabs.machine, tabs.turns, problems.relayError, problems.listedGone, problems.unfinished, problems.stepShort.trust, problems.stepShort.relay, problems.stepShort.hosts, problems.stepShort.loginItem, problemActions.enable, problemActions.restart, problemActions.folder, problemActions.models, steps.trust, steps.relay, steps.hosts, steps.loginItem, stepNames.trust, stepNames.hosts, stepNames.login_item, stepNames.start, stepNames.files, map.title, map.add, map.empty, map.sourceTitle, map.customOption, map.customTitle, map.customHint, map.next, map.targetTitle, map.targetFor, map.remove, listed.toggle, listed.when, listed.lastAdded, listed.lastError, listed.skipped, listed.hint, listed.choose, listed.edit, listed.more, listed.remove, listed.pickTitle, listed.pickHint, listed.goneShort, fallback.toggle, fallback.hint, fallback.model, fallback.modelHint, fallback.outNow, fallback.turn',
  activity: 'requests, status, all, failedOnly, allKeys, empty, noKey, rejected, reasons.client_closed, reasons.service_error, reasons.service_busy, reasons.no_result, reasons.bad_response, reasons.not_routed, reasons.invalid_request, reasons.insufficient_funds, reasons.rate_limited, reasons.not_allowed, reasons.unknown, requestId, clientApi, streaming, more, onWeb, notices, readAll, noNotices',
  chart: 'title, days, bars, empty, top, models, keys',
  health: 'running, quickOk, realRequest, fix.install, fix.apply, fix.key, fix.models, fix.retry, title, hint, run, again, allOk, checks.probe, checks.installed, checks.config, checks.key, checks.models, checks.request, advice.notInstalled, advice.apply, advice.key, advice.spendLimit, advice.models, advice.request',
  install: 'missing, none, needsNode, button, docs, confirm, run',
  agentSignIn: 'title, asking, device, callback, apps, appsFull, only, allow, deny, browser, signedOut, checking, allowed, denied, notDelivered',
  profiles: 'title, save, name, namePlaceholder, keep, empty, apply, delete, tray',
  mcp: 'title, hint, installed, notInstalled, notFound, add, update, remove, noBridge, restart',
  quick: 'title, found, open, later, banner, description, keys, oneKey, eachKey, newKey, eachKeyHint, modelsHint, apply, keyFailed, tooManyKeys',
  alerts: 'balance.title, balance.body, plan.days, plan.day, plan.body, sell.approved, sell.approvedBody, sell.changes, sell.suspended, sell.rejected, sell.failed, sell.failedBody, sell.openApp, sell.stopped, drift.title, drift.body, models.title, models.body, limit.title, limit.day, limit.week, limit.month, limit.total, update.title, update.body, profile.applied, profile.failed, profile.openApp, reset.done, reset.failed',
  sell: 'wizard.title, wizard.hint, wizard.tool, wizard.account, wizard.terms, wizard.readTerms, wizard.join, wizard.openStep, wizard.recheck, wizard.accountOk, wizard.models, wizard.modelsAfterJoin, wizard.modelsAfterTool, wizard.noMatch, wizard.perRequest, wizard.perMillion, wizard.listPrice, wizard.moreOnWeb, wizard.origin, wizard.originHint, wizard.name, wizard.send, wizard.sendHint, wizard.deposit, wizard.submit, wizard.pickOrigin, wizard.confirmTitle, wizard.confirmBody, wizard.confirmDeposit, wizard.savingTool, wizard.savingSource, wizard.noSource, wizard.connecting, wizard.notOnline, wizard.submitting, wizard.sent, steps.email, steps.mfa, steps.payout, steps.terms, steps.deposit, origin.self_hosted, origin.official_key, origin.subscription_account, origin.reseller, origin.other, earnings.title, earnings.days, earnings.served, earnings.accrued, earnings.bySource, earnings.byModel, earnings.none, background.title, background.body, background.yes, background.done, title, intro, openWeb, loadFailed, notOpen, noProfile, tunnelOff, noSources, noSourcesHint, state.online, state.paused, state.connecting, state.waiting, state.rejected, state.stopped, reason.token, reason.replaced, reason.suspended, reason.closed, reason.notTunnel, reason.update, reason.disabled, reason.inactive, reason.shutdown, reason.network, status.title, status.source, status.inFlight, status.served, status.failed, status.retryIn, status.outsideHours, status.lastError, status.today, pause, resume, stop, start, startHint, source.add, source.retried, source.testFailed, source.note, source.retry, source.fixOnWeb, source.title, source.models, source.online, source.approvedOffline, sourceStatus.active, sourceStatus.paused, sourceStatus.pending_review, sourceStatus.draft, sourceStatus.testing, sourceStatus.test_failed, sourceStatus.changes_requested, sourceStatus.suspended, local.hint, local.checking, local.title, local.detect, local.detecting, local.none, local.use, local.needsKey, local.models, local.url, local.urlHint, local.kind, local.other, local.key, local.keySaved, local.keyHint, local.check, local.checkOk, local.checkStatus, local.checkFailed, local.checkNotRunning, local.checkTimeout, options.liveHint, options.onStartHint, options.title, options.concurrency, options.concurrencyHint, options.hours, options.hoursHint, options.from, options.to, options.proxy, options.proxyHint, options.proxySaved, options.clearProxy, options.badHours, save, saved, privacy.title, privacy.prompts, privacy.counting, privacy.reasoning, privacy.tray',
  settings: 'appearance, themes.system, themes.light, themes.dark, language, updates, version, check, checking, upToDate, lastChecked, downloading, ready, restart, checkFailed, unavailable, account, sessions, signOut, logs, server, device, running, keepRunning, keepRunningMac, keepRunningOther, openAtLogin, openAtLoginHint, help, saveFailed, alerts.balance, alerts.balanceHint, alerts.threshold, alerts.thresholdHint, alerts.thresholdUnset, alerts.plan, alerts.planHint, alerts.sell, alerts.sellHint, alerts.title, alerts.groups.account, alerts.groups.tools, alerts.groups.app, alerts.server, alerts.serverHint, alerts.drift, alerts.driftHint, alerts.models, alerts.modelsHint, alerts.limits, alerts.limitsHint, alerts.updates, alerts.updatesHint, alerts.codex_catalog, alerts.codex_catalogHint, alerts.test, alerts.testTitle, alerts.testBody, alerts.testSent, goPhone.title, goPhone.description, goPhone.open, goPhone.dialogTitle, goPhone.dialogDescription, goPhone.qrLabel, goPhone.expires, goPhone.asking, goPhone.device, goPhone.unknownDevice, goPhone.platform, goPhone.network, goPhone.warning, goPhone.allow, goPhone.deny, goPhone.finishing, goPhone.done, goPhone.denied, goPhone.expired, goPhone.again, goPhone.disabled, goPhone.failed, goPhone.devices, signOutConfirm.title, signOutConfirm.body, signOutKeys.title, signOutKeys.body, signOutKeys.hint, signOutKeys.keep, signOutKeys.revoke',
  update: 'available, restart, whatsNew, requiredTitle, requiredBody, requiredReady, installFailed, download, leftAside',
  tray: 'tools, balance, requests, placeMac, placeOther',
  more: 'checkUpdates, whatsNew, diagnostics, guide, quit',
  dialogs: 'updates.title, updates.checking, updates.upToDate, updates.current, updates.ready, whatsNew.title, whatsNew.none, diagnostics.title, diagnostics.hint, diagnostics.sendTitle, diagnostics.note, diagnostics.notePlaceholder, diagnostics.send, diagnostics.sendHint, diagnostics.sent, close.title, close.body, close.background, close.quit, close.later',
  firstRun: 'title, hint, signedIn, tool, toolHint, request, requestHint, allDone, allDoneHint',
  palette: 'title, hint, search, open, apply, check, sellStart, sellPause, sellResume, sellStop, sellStopped, sellPaused, sellResumed, updates, refresh, topUp, plans, usage, supplier, groups.tabs, groups.tools, groups.actions, groups.web',
};

const EXPECTED = Object.entries(SECTIONS).flatMap(([section, keys]) => keys.split(', ').map((k) => `${section}.${k}`));

/** Every leaf as [dotted key, value]; branches that are not records or texts are reported as such. */
function leaves(node: unknown, prefix = ''): [string, unknown][] {
  if (typeof node === 'object' && node !== null && !Array.isArray(node)) {
    return Object.entries(node).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
  }
  return [[prefix, node]];
}

const TABLES = { en: new Map(leaves(en)), vi: new Map(leaves(vi)) };
const placeholders = (text: string) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();

describe('language tables', () => {
  it.each(Object.entries(TABLES))('%s holds exactly the published keys in the published sections', (_lang, table) => {
    expect([...table.keys()].sort()).toEqual([...EXPECTED].sort());
    expect(Object.keys(_lang === 'en' ? en : vi)).toEqual(Object.keys(SECTIONS));
  });

  it.each(Object.entries(TABLES))('%s has a non-blank text at every key', (_lang, table) => {
    const bad = [...table].filter(([, v]) => typeof v !== 'string' || v.trim() === '' || v !== v.trim());
    expect(bad).toEqual([]);
  });

  it('gives every Vietnamese text the placeholders of its English text', () => {
    const mismatched = EXPECTED.filter(
      (key) => JSON.stringify(placeholders(String(TABLES.vi.get(key)))) !== JSON.stringify(placeholders(String(TABLES.en.get(key)))),
    );
    expect(mismatched).toEqual([]);
  });

  it('writes the Vietnamese texts in Vietnamese, not as copies of the English ones', () => {
    // Names, codes and a few shared words are the same in both languages; everything else differs.
    const same = EXPECTED.filter((key) => TABLES.vi.get(key) === TABLES.en.get(key));
    const allowed = new Set([
      'nav.connect', 'antigravity.name', 'antigravity.beta', 'connect.slots.fable', 'connect.slots.opus',
      'connect.slots.sonnet', 'connect.slots.haiku', 'connect.newKeyName', 'activity.clientApi',
      'overview.suite.cli', 'overview.suite.ide', 'settings.alerts.testTitle', 'settings.goPhone.title',
    ]);
    expect(same.filter((key) => !allowed.has(key))).toEqual([]);
  });

  it('has the shared texts in both languages', () => {
    const common = Object.fromEntries([...TABLES.en].filter(([k]) => k.startsWith('common.')).map(([k, v]) => [k, [v, TABLES.vi.get(k)]]));
    expect(common).toEqual({
      'common.retry': ['Try again', 'Thử lại'],
      'common.cancel': ['Cancel', 'Huỷ'],
      'common.close': ['Close', 'Đóng'],
      'common.copy': ['Copy', 'Sao chép'],
      'common.copied': ['Copied', 'Đã chép'],
      'common.loading': ['Loading…', 'Đang tải…'],
      'common.refresh': ['Refresh', 'Làm mới'],
      'common.show': ['Show', 'Hiện'],
      'common.hide': ['Hide', 'Ẩn'],
      'common.more': ['More', 'Thêm'],
      'common.yes': ['Yes', 'Có'],
      'common.no': ['No', 'Không'],
      'common.change': ['Change', 'Đổi'],
      'common.done': ['Done', 'Xong'],
      'common.save': ['Save', 'Lưu'],
      'common.discard': ['Discard', 'Bỏ'],
      'common.unsaved': ['Unsaved changes', 'Có thay đổi chưa lưu'],
      'common.whatIsThis': ['What is this?', 'Giải thích'],
      'common.waitingForOtherCopy': [
        'Waiting for another copy of TOLVARA Connect that is using your session…',
        'Đang chờ một bản TOLVARA Connect khác đang dùng phiên đăng nhập của bạn…',
      ],
    });
  });
});
