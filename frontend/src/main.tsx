import { QueryClientProvider } from '@tanstack/react-query';
import { CircleCheck, Info, LoaderCircle, OctagonX, TriangleAlert } from 'lucide-react';
import { ThemeProvider, useTheme } from 'next-themes';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Toaster as Sonner } from 'sonner';
import './index.css';
import { createQueryClient, serversQuery } from './lib/queries';
import { MainLayout } from './views/layout';

function Toaster() {
  const { theme } = useTheme();
  return (
    <Sonner
      theme={theme === 'light' || theme === 'dark' ? theme : 'system'}
      richColors
      closeButton
      icons={{
        success: <CircleCheck className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleAlert className="size-4" />,
        error: <OctagonX className="size-4" />,
        loading: <LoaderCircle className="size-4 animate-spin" />,
      }}
    />
  );
}

const queryClient = createQueryClient();
// The catalogue is asked for before the first render rather than from it: a large one is then read and
// sent while the page renders.
void queryClient.prefetchQuery(serversQuery);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider attribute="class" storageKey="theme" defaultTheme="system" enableSystem enableColorScheme disableTransitionOnChange>
      <QueryClientProvider client={queryClient}>
        <MainLayout />
        <Toaster />
      </QueryClientProvider>
    </ThemeProvider>
  </StrictMode>,
);
