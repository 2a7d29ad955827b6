#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace qv {

namespace {

constexpr const char* kBinaryContentType = "application/octet-stream";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct SchemaUnref {
    void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

// Owns a GError out-parameter and gives its message.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (m_error) g_error_free(m_error);
    }
    GError** out() { return &m_error; }
    bool failed() const { return m_error != nullptr; }
    std::string text(std::string_view fallback) const {
        return m_error && m_error->message ? std::string(m_error->message) : std::string(fallback);
    }

private:
    GError* m_error = nullptr;
};

std::unique_ptr<SecretSchema, SchemaUnref> make_schema(const SecretQuery& query) {
    std::unique_ptr<GHashTable, HashTableUnref> names(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& attribute : query.attributes)
        g_hash_table_insert(names.get(), const_cast<char*>(attribute.first.c_str()),
                            GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
    // Items are matched by their attributes alone, so an item stored under
    // the same service and account by another tool is found too.
    return std::unique_ptr<SecretSchema, SchemaUnref>(
        secret_schema_newv(query.schema.c_str(), SECRET_SCHEMA_DONT_MATCH_NAME, names.get()));
}

// The table borrows the query's texts; it must not outlive the query.
std::unique_ptr<GHashTable, HashTableUnref> make_attributes(const SecretQuery& query) {
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : query.attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

// A service proxy of this call's own, with a session for passing secrets.
// The Secret Service API is used directly, never libsecret's simple password
// calls, which may pick its file backend instead of the keeper.
std::expected<ServicePtr, std::string> open_service() {
    ErrorSlot error;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (!service) return std::unexpected(error.text("the Secret Service did not answer"));
    return ServicePtr(service);
}

class LibsecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> find(const SecretQuery& query) override {
        auto service = open_service();
        if (!service) return std::unexpected(std::move(service.error()));
        auto schema = make_schema(query);
        auto attributes = make_attributes(query);

        // Locked items are listed too, and the keeper is asked to unlock
        // them: a locked item must read as a failure, not as a missing one.
        ErrorSlot error;
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        std::unique_ptr<GList, ItemListFree> items(
            secret_service_search_sync(service->get(), schema.get(), attributes.get(), flags, nullptr, error.out()));
        if (error.failed()) return std::unexpected(error.text("the search failed"));
        if (!items) return std::optional<std::string>();
        for (GList* entry = items.get(); entry; entry = entry->next) {
            auto* item = SECRET_ITEM(entry->data);
            if (secret_item_get_locked(item)) continue;
            std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
            if (!value) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::optional<std::string>(std::string(bytes, length));
        }
        return std::unexpected(std::string("the item is locked"));
    }

    std::expected<void, std::string> save(const SecretQuery& query, std::string_view secret) override {
        auto service = open_service();
        if (!service) return std::unexpected(std::move(service.error()));
        auto schema = make_schema(query);
        auto attributes = make_attributes(query);
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kBinaryContentType));
        ErrorSlot error;
        if (!secret_service_store_sync(service->get(), schema.get(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       query.label.c_str(), value.get(), nullptr, error.out()))
            return std::unexpected(error.text("the keeper did not store the item"));
        return {};
    }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() {
    return std::make_shared<LibsecretStore>();
}

}  // namespace qv
