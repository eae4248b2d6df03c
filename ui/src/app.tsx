import { Fragment } from 'preact';
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from './bridge';
import { onEvent } from './events';
import { PairPrompt } from './pair_prompt';
import { HomeScreen } from './screens/home';
import { PickerScreen } from './screens/picker';
import { QueuesScreen } from './screens/queues';
import { SettingsScreen } from './screens/settings';
import { currentDeviceId } from './screens/picker_model';
import { Toast } from './parts/toast';
import { asPendingPair, nextPrompt, nextToast, pairAnswerToast, shownScreen, type ToastState } from './rules';
import { IntroSplash, PortsBusySplash, PreparingSplash } from './splash';
import type { Overview, PendingPair, RoleName, Screen } from './types';

export const INTRO_MS = 1100;
export const REFRESH_MS = 5000;
export const STARTING_POLL_MS = 300;

// The action button of a home row.
export type RoleAction = 'conectar' | 'abrir' | 'probar';

export function App() {
  const [introDone, setIntroDone] = useState(false);
  const [overview, setOverview] = useState<Overview | null>(null);
  const [screen, setScreen] = useState<Screen>({ name: 'home' });
  const [prompt, setPromptState] = useState<PendingPair | null>(null);
  const [toast, setToast] = useState<ToastState | null>(null);
  const [busyRole, setBusyRole] = useState<RoleName | null>(null);
  const [refreshTick, setRefreshTick] = useState(0);

  const inFlight = useRef(false);
  const promptRef = useRef<PendingPair | null>(null);
  const answering = useRef<string | null>(null);
  const toastSeq = useRef(0);
  const ended = useRef(false);

  // The prompt is read by the answer step at once, before a render.
  const updatePrompt = useCallback((fn: (cur: PendingPair | null) => PendingPair | null) => {
    promptRef.current = fn(promptRef.current);
    setPromptState(promptRef.current);
  }, []);

  const loadOverview = useCallback(() => {
    if (inFlight.current || ended.current) return;
    inFlight.current = true;
    invoke<Overview>('overview')
      .then((o) => {
        if (!ended.current && o && typeof o === 'object' && o.server) setOverview(o);
      })
      .catch(() => {
        // The last overview stays; the periodic refresh tries again.
      })
      .finally(() => {
        inFlight.current = false;
      });
  }, []);

  const refresh = useCallback(() => {
    loadOverview();
    setRefreshTick((t) => t + 1);
  }, [loadOverview]);

  const showToast = useCallback((text: string) => {
    setToast((cur) => nextToast(cur, text, ++toastSeq.current));
  }, []);

  const toastDone = useCallback((id: number) => {
    setToast((cur) => (cur && cur.id === id ? null : cur));
  }, []);

  const navigate = useCallback((next: Screen) => setScreen(next), []);
  const backHome = useCallback(() => setScreen({ name: 'home' }), []);
  const backFromPicker = useCallback(() => {
    setScreen({ name: 'home' });
    loadOverview();
  }, [loadOverview]);

  const testRole = useCallback(
    async (role: RoleName) => {
      setBusyRole(role);
      try {
        showToast(await invoke<string>('test_role', { role }));
      } catch (e) {
        showToast(errorText(e));
      }
      setBusyRole(null);
      loadOverview();
    },
    [showToast, loadOverview],
  );

  const runRoleAction = useCallback(
    (role: RoleName, action: RoleAction) => {
      if (action === 'probar') {
        void testRole(role);
      } else if (action === 'abrir') {
        setScreen({ name: 'queues' });
      } else {
        setScreen({ name: 'picker', role: role === 'drawer' ? 'receipt' : role, autoDetect: false });
      }
    },
    [testRole],
  );

  const answerPair = useCallback(
    async (requestId: string, allow: boolean) => {
      const cur = promptRef.current;
      if (!cur || cur.requestId !== requestId || answering.current === requestId) return;
      answering.current = requestId;
      let taken = false;
      try {
        taken = (await invoke<boolean>('pair_respond', { requestId, allow })) === true;
      } catch {
        // Shown below as a request that was no longer waiting.
      }
      answering.current = null;
      // A request that arrived meanwhile stays on show.
      updatePrompt((p) => (p && p.requestId === requestId ? null : p));
      showToast(pairAnswerToast(allow, taken));
      loadOverview();
    },
    [updatePrompt, showToast, loadOverview],
  );

  // Layout effects: the timers start with the render itself, not a frame
  // later.
  useLayoutEffect(() => {
    ended.current = false;
    const intro = setTimeout(() => setIntroDone(true), INTRO_MS);
    // Subscribed before pending_pair is asked, so that a request arriving
    // between the two is shown all the same.
    let pairEventSeen = false;
    const subscriptions = [
      onEvent('veveruv-changed', refresh),
      onEvent('pair-request', (payload) => {
        const request = asPendingPair(payload);
        if (!request) return;
        pairEventSeen = true;
        updatePrompt((p) => nextPrompt(p, request));
      }),
      onEvent('toast', (payload) => {
        if (typeof payload === 'string' && payload !== '') showToast(payload);
      }),
      onEvent('open-detect', () =>
        setScreen((s) =>
          s.name === 'picker' && s.role === 'receipt' && s.autoDetect
            ? s
            : { name: 'picker', role: 'receipt', autoDetect: true },
        ),
      ),
    ];
    loadOverview();
    invoke<unknown>('pending_pair')
      .then((answer) => {
        const request = asPendingPair(answer);
        // An event is newer than this answer.
        if (request && !pairEventSeen && !ended.current) updatePrompt((p) => p ?? request);
      })
      .catch(() => {});
    const periodic = setInterval(refresh, REFRESH_MS);
    return () => {
      ended.current = true;
      clearTimeout(intro);
      clearInterval(periodic);
      for (const release of subscriptions) release();
    };
  }, []);

  // While the server starts, every stored overview asks for the next one; a
  // newer overview or the end cancels the pending ask.
  useLayoutEffect(() => {
    if (overview?.server.state !== 'starting') return;
    const timer = setTimeout(loadOverview, STARTING_POLL_MS);
    return () => clearTimeout(timer);
  }, [overview]);

  let body;
  switch (shownScreen({ prompt, introDone, overview, screen })) {
    case 'prompt':
      body = <PairPrompt key={prompt!.requestId} request={prompt!} onAnswer={answerPair} />;
      break;
    case 'intro':
      body = <IntroSplash />;
      break;
    case 'preparing':
      body = <PreparingSplash />;
      break;
    case 'portsBusy': {
      const server = overview!.server;
      body = <PortsBusySplash process={server.state === 'portsBusy' ? server.process : null} />;
      break;
    }
    // The screens. Each one is made afresh when it is entered; the picker
    // also whenever its role or its automatic detection changes.
    case 'settings':
      body = <SettingsScreen onBack={backHome} showToast={showToast} />;
      break;
    case 'queues':
      body = <QueuesScreen onBack={backHome} showToast={showToast} refreshTick={refreshTick} />;
      break;
    case 'picker': {
      const s = screen as Extract<Screen, { name: 'picker' }>;
      body = (
        <Fragment key={`picker:${s.role}:${s.autoDetect}`}>
          <PickerScreen
            role={s.role}
            currentDeviceId={currentDeviceId(overview, s.role)}
            autoDetect={s.autoDetect}
            onBack={backFromPicker}
            showToast={showToast}
          />
        </Fragment>
      );
      break;
    }
    default:
      body = (
        <HomeScreen
          overview={overview!}
          now={overview!.now}
          busyRole={busyRole}
          onAction={runRoleAction}
          navigate={navigate}
        />
      );
  }

  return (
    <>
      {body}
      <div class="toast-area" role="status" aria-live="polite">
        {toast && <Toast key={toast.id} toast={toast} onDone={toastDone} />}
      </div>
    </>
  );
}
