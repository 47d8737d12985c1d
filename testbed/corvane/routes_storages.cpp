// rest/v*/servers/{this|id}/storages/{*|id}/status.
#include "ids.h"
#include "request_error.h"
#include "router.h"

namespace standin {

void add_storage_routes(Router& router, ServerContext& context) {
    router.add_rest("GET", "servers/{}/storages/{}/status", Access::signed_in,
                    [&context](const RouteRequest& request) {
                        const std::string& server = request.params.at(0);
                        // The literal "this" is compared exactly, an id through same_id. Another
                        // server's id ends in a 404 before the storages are read.
                        if (server != "this" && !same_id(server, context.server_id)) {
                            throw RequestError(404, "no server " + server);
                        }
                        // Read on each request, so a fault switched on later shows in the next
                        // reply.
                        const bool as_text = context.faults.current().storage_integers_as_text;
                        const auto list = context.storages.status_json(as_text);
                        const std::string& storage = request.params.at(1);
                        if (storage == "*") {
                            return HttpResponse::json(list);
                        }
                        // Searches the same rendered list that "*" returns, so a single storage
                        // has the same form as its list entry, including integers turned into text
                        // by the fault.
                        for (const auto& entry : list) {
                            if (same_id(entry["storageId"].get<std::string>(), storage)) {
                                return HttpResponse::json(entry);
                            }
                        }
                        throw RequestError(404, "no storage " + storage);
                    });
}

}  // namespace standin
