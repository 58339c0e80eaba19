// An SVG read back with expat, a real XML parser: a document that is not
// well-formed XML fails to load, whatever a browser would forgive.
#pragma once

#include <expat.h>

#include <map>
#include <string>
#include <vector>

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // character data directly inside, children's included
    int depth = 0;

    // A missing attribute reads as an empty string, the same as one present but empty. A test that
    // feeds the result to std::stoll or std::stod gets an exception in that case.
    std::string attribute(const std::string& key) const {
        auto it = attributes.find(key);
        return it == attributes.end() ? "" : it->second;
    }
    bool has_class(const std::string& c) const {
        // Padding both sides with spaces makes the match a whole word: 'phase' is found in 'phase
        // late' but not in 'phase-label'.
        std::string classes = " " + attribute("class") + " ";
        return classes.find(" " + c + " ") != std::string::npos;
    }
};

// Loading fills a flat list in document order, which the lookups scan. The pointers they return
// lead into that list, so they hold until the next load() or the end of the document object.
class SvgDocument {
  public:
    // False with the parser's message and line in error().
    bool load(const std::string& xml) {
        elements_.clear();
        open_.clear();
        XML_Parser p = XML_ParserCreate("UTF-8");
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &SvgDocument::start, &SvgDocument::end);
        XML_SetCharacterDataHandler(p, &SvgDocument::characters);
        // The final 1 marks this as the last piece of input, so an element left unclosed is an
        // error and not a wait for more.
        bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
        if (!ok) {
            error_ = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(p));
        }
        XML_ParserFree(p);
        return ok;
    }
    const std::string& error() const { return error_; }
    const std::vector<Element>& elements() const { return elements_; }

    std::vector<const Element*> with_class(const std::string& name, const std::string& c) const {
        std::vector<const Element*> out;
        for (const Element& e : elements_) {
            if (e.name == name && e.has_class(c)) out.push_back(&e);
        }
        return out;
    }
    const Element* by_id(const std::string& id) const {
        for (const Element& e : elements_) {
            if (e.attribute("id") == id) return &e;
        }
        return nullptr;
    }

  private:
    static void start(void* self, const XML_Char* name, const XML_Char** attributes) {
        auto* d = static_cast<SvgDocument*>(self);
        Element e;
        e.name = name;
        // The depth is taken before the element joins the open ones, so the root has 0.
        e.depth = static_cast<int>(d->open_.size());
        for (int i = 0; attributes[i] != nullptr; i += 2)
            e.attributes[attributes[i]] = attributes[i + 1];
        d->elements_.push_back(e);
        // An index is kept because elements_ may move its contents as it grows, which would leave
        // a pointer dangling.
        d->open_.push_back(d->elements_.size() - 1);
    }
    static void end(void* self, const XML_Char*) {
        static_cast<SvgDocument*>(self)->open_.pop_back();
    }
    static void characters(void* self, const XML_Char* text, int length) {
        auto* d = static_cast<SvgDocument*>(self);
        // Expat may deliver one run of text in several calls, hence the append. In
        // <text>a<tspan>b</tspan></text> the outer element ends with 'ab' and the inner with 'b'.
        for (size_t i : d->open_) d->elements_[i].text.append(text, static_cast<size_t>(length));
    }

    std::vector<Element> elements_;
    std::vector<size_t> open_;  // indices of the elements not closed yet
    std::string error_;
};
