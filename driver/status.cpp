// The one report of a status code: its message from the table of texts.
#include "driver/status.h"

#include "console/console.h"
#include "console/screens.h"
#include "driver/status_texts.h"

int16_t current_status = kContinue;

void status_report(int16_t code) {
    const StatusText* t = status_text(code);
    switch (t != nullptr ? t->form : StatusForm::none) {
        case StatusForm::line:
            print_line(t->message);
            break;
        case StatusForm::error:
            print_formatted(t->message, code);
            break;
        case StatusForm::partial:
            print_text(t->message);
            break;
        case StatusForm::none:
            print_line(kStatusFallback);
            break;
    }
    if (code == kAbortedByUser) print_usage();
}
