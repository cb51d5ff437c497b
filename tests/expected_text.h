// The notice text as the user must see it, spelled out independently of the resource script.
#ifndef EXPECTED_TEXT_H
#define EXPECTED_TEXT_H

// The dialog test compares this with the live window's title; NoticeDlgProc never sets a title, so
// a change here needs the same change in the dialog template.
static const char kNoticeCaption[] = "This plugin cannot be run directly.";

// Compared character for character, so double spaces and the \r\n in mid-sentence before "Effects"
// count. Beyond 1023 characters the comparison would fail, as the notice's 1024-byte buffer cuts
// the loaded string. The fit test also measures this text's wrapped height.
static const char kNoticeText[] =
    "This program is a Photoshop Plugin.  It is not a program you can run on its own.  "
    "To use the plugin, follow these steps:\r\n"
    "\r\n"
    "* Run your graphics program: Adobe Photoshop, Corel Paint Shop Pro, Ulead Photoimpact, "
    "or another compatible program.\r\n"
    "\r\n"
    "* Load an image file or digital photo in your graphics program.\r\n"
    "\r\n"
    "* Select the plugin from the Filters menu in Photoshop, or the\r\n"
    "Effects -> Plug-in Filters menu in Paint Shop Pro.  You'll find the plugin in the "
    "Orvelin category.  If you're using another graphics program, check the manual that "
    "came with it for instructions.\r\n"
    "\r\n"
    "If you have questions, you can send an email to us at support@orvelin.com "
    "for further assistance.";

#endif
