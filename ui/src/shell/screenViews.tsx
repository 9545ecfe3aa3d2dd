// The view of each screen of the signed-in layout; screens still to come show a placeholder.

import { ActivityScreen } from '../screens/activity/ActivityScreen';
import { ConnectScreen } from '../screens/connect/ConnectScreen';
import { OverviewScreen } from '../screens/overview/OverviewScreen';
import { SellScreen } from '../screens/sell/SellScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { PlaceholderScreen } from './placeholders';
import type { ScreenId } from './screens';

export function ScreenView({ id }: { id: ScreenId }) {
  switch (id) {
    case 'connect':
      return <ConnectScreen />;
    case 'overview':
      return <OverviewScreen />;
    case 'activity':
      return <ActivityScreen />;
    case 'sell':
      return <SellScreen />;
    case 'settings':
      return <SettingsScreen />;
    default:
      return <PlaceholderScreen id={id} />;
  }
}
