/* The notice dialog's procedure and the operations it is built from. */
#ifndef NOTICE_H
#define NOTICE_H

#include <windows.h>

INT_PTR CALLBACK NoticeDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
void SetDlgItemTextFromResource(HWND hDlg, int itemId, UINT stringId);
BOOL EndNotice(HWND hDlg);

#endif /* NOTICE_H */
