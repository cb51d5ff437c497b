/*
 * The notice dialog: its text comes from the string table when it opens,
 * and OK or a close request ends it with result 0.
 */
#include <windows.h>
#include <stdlib.h>

#include "notice.h"
#include "resource.h"

/* Room for the longest text LoadStringA may copy, with its terminating zero. */
#define TEXT_BUFFER_SIZE 1024

/* Loads string stringId of this executable and makes it the text of item itemId. */
void SetDlgItemTextFromResource(HWND hDlg, int itemId, UINT stringId)
{
    char *text = static_cast<char *>(calloc(TEXT_BUFFER_SIZE, 1));

    if (text == nullptr) {
        /* No buffer, no text: still clear the item, so its placeholder never shows. */
        SetDlgItemTextA(hDlg, itemId, "");
        return;
    }
    LoadStringA(GetModuleHandleA(nullptr), stringId, text, TEXT_BUFFER_SIZE);
    SetDlgItemTextA(hDlg, itemId, text);
    free(text);
}

/* Ends the notice; its only result is 0. */
BOOL EndNotice(HWND hDlg)
{
    return EndDialog(hDlg, 0);
}

INT_PTR CALLBACK NoticeDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;

    switch (uMsg) {
    case WM_CLOSE:
        EndNotice(hDlg);
        return TRUE;

    case WM_INITDIALOG:
        SetDlgItemTextFromResource(hDlg, IDC_NOTICE_TEXT, IDS_NOTICE_TEXT);
        return TRUE;        /* the dialog manager focuses OK, the only tab stop */

    case WM_COMMAND:
        /* Only the identifier counts: a click, Enter or Space all carry 1002. */
        if (LOWORD(wParam) == IDC_NOTICE_OK)
            EndNotice(hDlg);
        return TRUE;        /* every command is ours, Escape's IDCANCEL included */
    }
    return FALSE;
}
