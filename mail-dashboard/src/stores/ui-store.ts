import { create } from 'zustand';

export type ActiveView = 'list' | 'viewer';

export interface UIState {
  activeView: ActiveView;
  sidebarOpen: boolean;
  isMobile: boolean;
  isTablet: boolean;
  isDesktop: boolean;
  setActiveView: (view: ActiveView) => void;
  setSidebarOpen: (open: boolean) => void;
  toggleSidebar: () => void;
  setDeviceType: (mobile: boolean, tablet: boolean, desktop: boolean) => void;
  showEmailList: () => void;
  showEmailViewer: () => void;
  goBack: () => void;
}

export const useUIStore = create<UIState>()((set, get) => ({
  activeView: 'list',
  sidebarOpen: false,
  isMobile: false,
  isTablet: false,
  isDesktop: true,
  setActiveView: (activeView) => set({ activeView }),
  setSidebarOpen: (sidebarOpen) => set({ sidebarOpen }),
  toggleSidebar: () => set({ sidebarOpen: !get().sidebarOpen }),
  setDeviceType: (isMobile, isTablet, isDesktop) => set({ isMobile, isTablet, isDesktop }),
  showEmailList: () => {
    if (get().isMobile) set({ activeView: 'list', sidebarOpen: false });
  },
  showEmailViewer: () => {
    if (get().isMobile) set({ activeView: 'viewer' });
  },
  goBack: () => {
    if (!get().isMobile) return;
    if (get().activeView === 'viewer') set({ activeView: 'list' });
    else set({ sidebarOpen: true });
  },
}));
