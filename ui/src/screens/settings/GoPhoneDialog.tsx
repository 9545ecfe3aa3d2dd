// Signing the maker's phone app in by a QR code: make an invite, show it, follow its status,
// and let the user allow or deny the phone that claimed it.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ModalDialog } from '../../controls/dialog';
import { BusyButton, BusyLine, Notice } from '../../controls/marks';
import { CommandClient, errorText, isApiError } from '../../lib/client';
import { useLanguage } from '../../lib/language';
import { useSession } from '../../shell/context';
import { openWeb } from '../overview/OverviewScreen';
import { encodeQr, qrPath } from './qr';
import { onSiteOrigin, platformName, readInviteStatus, readQrInvite, timeLeft, type Phone, type QrInvite } from './invite';

type State =
  | { name: 'making' }
  | { name: 'shown'; phone: Phone | null; answering: boolean }
  | { name: 'finishing' }
  | { name: 'done' }
  | { name: 'ended'; tone: 'info' | 'error'; message: string };

class InvalidInvite extends Error {}

export function QrImage({ text, label }: { text: string; label: string }) {
  const modules = encodeQr(text);
  const size = modules.length;
  return (
    <div class="qr-frame">
      <svg viewBox={`0 0 ${size} ${size}`} role="img" aria-label={label} shape-rendering="crispEdges" data-modules={size}>
        <path d={qrPath(modules)} fill="#000000" />
      </svg>
    </div>
  );
}

export function GoPhoneDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return open ? <PhoneSignIn onClose={onClose} /> : null;
}

function PhoneSignIn({ onClose }: { onClose: () => void }) {
  const { t, language } = useLanguage();
  const { info } = useSession();
  const [state, setState] = useState<State>({ name: 'making' });
  const [invite, setInvite] = useState<QrInvite | null>(null);
  const [deadline, setDeadline] = useState(0);
  const [now, setNow] = useState(Date.now());
  const attempt = useRef(0);
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(
    () => () => {
      attempt.current += 1;
    },
    [],
  );

  const make = () => {
    const mine = ++attempt.current;
    setState({ name: 'making' });
    setInvite(null);
    CommandClient.goQrInviteCreate()
      .then((answer) => {
        const read = readQrInvite(answer);
        if (read === null || !onSiteOrigin(read.qrUrl, info.site_url)) throw new InvalidInvite(t('common.retry'));
        return read;
      })
      .then(
        (read) => {
          if (mine !== attempt.current) return;
          setInvite(read);
          setDeadline(Date.now() + read.expiresIn * 1000);
          setNow(Date.now());
          setState({ name: 'shown', phone: null, answering: false });
        },
        (e: unknown) => {
          if (mine !== attempt.current) return;
          const message = isApiError(e) && e.status === 404 ? t('settings.goPhone.disabled') : t('settings.goPhone.failed', { message: errorText(e) });
          setState({ name: 'ended', tone: 'error', message });
        },
      );
  };
  useEffect(make, []);

  // Status polling while the code is shown or the phone finishes.
  const polling = state.name === 'shown' || state.name === 'finishing';
  useEffect(() => {
    if (!polling || invite === null) return undefined;
    const mine = attempt.current;
    let active = true;
    let timer: ReturnType<typeof setTimeout>;
    const poll = () => {
      CommandClient.goQrInviteStatus(invite.invite).then(
        (answer) => {
          if (!active || mine !== attempt.current) return;
          const status = readInviteStatus(answer);
          if (status !== null) {
            if (status.expiresIn !== null) setDeadline(Date.now() + status.expiresIn * 1000);
            const current = stateRef.current;
            switch (status.status) {
              case 'signed_in':
                setState({ name: 'done' });
                return;
              case 'denied':
                setState({ name: 'ended', tone: 'info', message: t('settings.goPhone.denied') });
                return;
              case 'expired':
                setState({ name: 'ended', tone: 'info', message: t('settings.goPhone.expired') });
                return;
              case 'approved':
                if (current.name !== 'finishing') setState({ name: 'finishing' });
                break;
              case 'claimed':
                if (current.name === 'shown') {
                  setState({ ...current, phone: status.phone ?? { device: null, platform: null, appVersion: null, network: null } });
                }
                break;
              default:
            }
          }
          timer = setTimeout(poll, invite.pollAfterMs);
        },
        () => {
          if (active && mine === attempt.current) timer = setTimeout(poll, invite.pollAfterMs);
        },
      );
    };
    timer = setTimeout(poll, invite.pollAfterMs);
    return () => {
      active = false;
      clearTimeout(timer);
    };
  }, [polling, invite]);

  // The countdown, while the code is shown.
  useEffect(() => {
    if (state.name !== 'shown') return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [state.name]);

  const answer = (allow: boolean) => {
    const current = stateRef.current;
    if (current.name !== 'shown' || invite === null) return;
    const mine = attempt.current;
    setState({ ...current, answering: true });
    CommandClient.goQrInviteAnswer(invite.invite, allow).then(
      () => {
        if (mine !== attempt.current) return;
        setState(allow ? { name: 'finishing' } : { name: 'ended', tone: 'info', message: t('settings.goPhone.denied') });
      },
      (e: unknown) => mine === attempt.current && setState({ name: 'ended', tone: 'error', message: errorText(e) }),
    );
  };

  let body;
  switch (state.name) {
    case 'making':
      body = <BusyLine>{t('common.loading')}</BusyLine>;
      break;
    case 'shown':
      body =
        state.phone === null ? (
          <>
            {invite && <QrImage text={invite.qrUrl} label={t('settings.goPhone.qrLabel')} />}
            <p class="muted" data-part="expires">
              {t('settings.goPhone.expires', { time: timeLeft(deadline, now) })}
            </p>
          </>
        ) : (
          <>
            <p>{t('settings.goPhone.asking')}</p>
            <dl class="details">
              <dt>{t('settings.goPhone.device')}</dt>
              <dd data-part="device">{state.phone.device ?? t('settings.goPhone.unknownDevice')}</dd>
              {state.phone.platform !== null && (
                <>
                  <dt>{t('settings.goPhone.platform')}</dt>
                  <dd>
                    {platformName(state.phone.platform)}
                    {state.phone.appVersion !== null && ` · TOLVARA Go ${state.phone.appVersion}`}
                  </dd>
                </>
              )}
              {state.phone.network !== null && (
                <>
                  <dt>{t('settings.goPhone.network')}</dt>
                  <dd class="mono">{state.phone.network}</dd>
                </>
              )}
            </dl>
            <Notice tone="warning">{t('settings.goPhone.warning')}</Notice>
          </>
        );
      break;
    case 'finishing':
      body = <Notice tone="info">{t('settings.goPhone.finishing')}</Notice>;
      break;
    case 'done':
      body = <Notice tone="success">{t('settings.goPhone.done')}</Notice>;
      break;
    default:
      body = <Notice tone={state.tone}>{state.message}</Notice>;
  }

  return (
    <ModalDialog
      open
      onClose={onClose}
      title={t('settings.goPhone.dialogTitle')}
      description={t('settings.goPhone.dialogDescription')}
      footer={
        <>
          {state.name === 'shown' && state.phone !== null && (
            <>
              <button type="button" class="button" disabled={state.answering} onClick={() => answer(false)}>
                {t('settings.goPhone.deny')}
              </button>
              <BusyButton class="button primary" busy={state.answering} onClick={() => answer(true)}>
                {t('settings.goPhone.allow')}
              </BusyButton>
            </>
          )}
          {state.name === 'done' && (
            <button type="button" class="button" onClick={() => openWeb('devices', language)}>
              {t('settings.goPhone.devices')}
            </button>
          )}
          {state.name === 'ended' && (
            <button type="button" class="button" onClick={make}>
              {t('settings.goPhone.again')}
            </button>
          )}
          <button type="button" class="button" onClick={onClose}>
            {state.name === 'done' ? t('common.done') : t('common.close')}
          </button>
        </>
      }
    >
      {body}
    </ModalDialog>
  );
}
