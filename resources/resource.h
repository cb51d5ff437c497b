/* Identifiers shared by the code in app/ and the resource script. */
#ifndef RESOURCE_H
#define RESOURCE_H

/* Dialog templates */
#define IDD_NOTICE              101

/* Controls */
#define IDC_NOTICE_TEXT         1001
#define IDC_NOTICE_OK           1002

/* Strings */
#define IDS_NOTICE_TEXT         1003

#endif /* RESOURCE_H */
